// The Kobra X slice check on a MAX_BYTES slice (a config block and an
// executable block of G-code moves with tool changes), beside
// `openssl dgst -md5` on the same file, three rounds, with the check's peak
// resident memory for a 1 MiB, a 16 MiB and a MAX_BYTES slice (each checked by
// a fresh child process, so nothing else the benchmark did counts). Six
// pieces are the check's whole buffer (the one read, the one the MD5 worker
// gathers, three queued and one being hashed), so from 6 MiB on the peak
// stays where it is.
//
//   slice_bench [MiB]         (default 250: MAX_BYTES)
//   slice_bench --check FILE  (the child: checks FILE, prints its VmHWM in kB)
#include "core/constants.h"
#include "kobra/kobra_slice.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

const char* CONFIG =
    "; CONFIG_BLOCK_START\n"
    "; filament_colour = #FF0000;#00FF00\n"
    "; printer_settings_id = Anycubic Kobra X 0.4 nozzle\n"
    "; nozzle_diameter = 0.4\n"
    "; extruder_colour = #FF0000;#00FF00\n"
    "; filament_type = PLA;PLA\n"
    "; flush_volumes_matrix = 0,140,140,0\n"
    "; enable_prime_tower = 1\n"
    "; layer_height = 0.2\n"
    "; CONFIG_BLOCK_END\n";

// A two-colour slice of exactly `bytes` bytes (at least a few KiB).
void write_slice(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string head =
      "; HEADER_BLOCK_START\n; made by slice_bench\n; HEADER_BLOCK_END\n\n"
      "; EXECUTABLE_BLOCK_START\nG28\nT0\n";
  std::string tail = "; EXECUTABLE_BLOCK_END\n\n" + std::string(CONFIG);
  std::size_t body = bytes - head.size() - tail.size();
  out << head;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> coordinate(0, 250000);
  std::string piece;
  std::size_t written = 0;
  char line[96];
  for (long n = 0;; ++n) {
    int length;
    if (n % 2000 == 1999) {  // T1, T0, T1, ...
      long tool = (n / 2000 + 1) % 2;
      length = std::snprintf(line, sizeof line, "; CHANGE_LAYER\nM620 S%ldA\nT%ld\nM621 S%ldA\n",
                             tool, tool, tool);
    } else {
      length = std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d E0.%05d\n",
                             coordinate(gen) / 1000, coordinate(gen) % 1000, coordinate(gen) / 1000,
                             coordinate(gen) % 1000, coordinate(gen) % 100000);
    }
    if (written + static_cast<std::size_t>(length) + 64 > body) break;
    piece.append(line, static_cast<std::size_t>(length));
    written += static_cast<std::size_t>(length);
    if (piece.size() >= vx::CHUNK_BYTES) {
      out << piece;
      piece.clear();
    }
  }
  // A comment line makes the size exact.
  std::size_t rest = body - written;
  piece += "; " + std::string(rest - 3, 'x') + "\n";
  out << piece << tail;
}

long child_peak(const std::string& self, const fs::path& file) {
  std::string command = "'" + self + "' --check '" + file.string() + "'";
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
  return pclose(child) == 0 ? kib : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--check") {
    vx::kobra::file_metadata(argv[2]);
    std::printf("%ld\n", peak_kib());
    return 0;
  }
  std::size_t big = argc > 1 ? std::stoul(argv[1]) << 20 : static_cast<std::size_t>(vx::MAX_BYTES);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path folder = fs::temp_directory_path() / ("vx-slice-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path small_file = folder / "small.gcode";
  fs::path middle_file = folder / "middle.gcode";
  fs::path big_file = folder / "big.gcode";
  write_slice(small_file, std::size_t{1} << 20);
  write_slice(middle_file, std::size_t{16} << 20);
  write_slice(big_file, big);

  std::string md5_command = "openssl dgst -md5 '" + big_file.string() + "' >/dev/null";
  int warm = std::system(md5_command.c_str());  // both read from the page cache from here on
  vx::Json metadata = vx::kobra::slice_metadata_json(vx::kobra::file_metadata(big_file));
  std::printf("slice of %zu bytes: colors %s, md5 %s\n", big, metadata["colors"].dump().c_str(),
              metadata["md5"].get<std::string>().c_str());

  std::printf("%-6s %14s %20s %8s\n", "round", "file_metadata", "openssl dgst -md5", "ratio");
  for (int round = 1; round <= 3; ++round) {
    auto start = Clock::now();
    vx::kobra::file_metadata(big_file);
    double check = seconds_since(start);
    start = Clock::now();
    warm |= std::system(md5_command.c_str());
    double md5 = seconds_since(start);
    std::printf("%-6d %12.3f s %18.3f s %8.2f\n", round, check, md5, check / md5);
  }
  std::printf(
      "peak resident memory of the check (VmHWM): 1 MiB slice %ld KiB, 16 MiB slice %ld "
      "KiB, %zu MiB slice %ld KiB\n",
      child_peak(self, small_file), child_peak(self, middle_file), big >> 20,
      child_peak(self, big_file));
  fs::remove_all(folder);
  return warm == 0 ? 0 : 1;
}
