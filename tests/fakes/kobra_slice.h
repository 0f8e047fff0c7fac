// A slice as the Kobra X takes it, and the spools the printer reports, for
// the tests and the demo.
#pragma once

#include <string>

namespace vx::fakes {

// `gcode` in a slice for the Kobra X with its configuration block: two PLA
// colours, orange for tool 0 and blue for tool 1, a 0.4 mm nozzle.
inline std::string kobra_two_colour_slice(const std::string& gcode) {
  return "; CONFIG_BLOCK_START\n"
         "; filament_colour = #FF8800;#0000ff\n"
         "; printer_settings_id = Anycubic Kobra X 0.4 nozzle\n"
         "; nozzle_diameter = 0.4\n"
         "; extruder_colour = #FF8800;#0000FF\n"
         "; filament_type = PLA;PLA\n"
         "; flush_volumes_matrix = 0,140,140,0\n"
         "; enable_prime_tower = 1\n"
         "; CONFIG_BLOCK_END\n"
         "; EXECUTABLE_BLOCK_START\n" +
         gcode + "; EXECUTABLE_BLOCK_END\n";
}

// The printer's answer for its spools: four loaded PLA spools, slot 1
// white, slot 2 orange-ish, slot 3 blue-ish, slot 4 black.
inline constexpr const char* KOBRA_FOUR_SPOOLS =
    R"({"code": 200, "state": "success", "data": {"head_tools_model": 1,
  "multi_color_box": [{"id": -1, "slots": [
    {"index": 0, "status": 5, "type": "PLA", "color": [255, 255, 255]},
    {"index": 1, "status": 5, "type": "PLA", "color": [254, 135, 0]},
    {"index": 2, "status": 5, "type": "PLA", "color": [0, 0, 250]},
    {"index": 3, "status": 5, "type": "PLA", "color": [10, 10, 10]}]}]}})";

}  // namespace vx::fakes
