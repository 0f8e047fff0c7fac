// The printer kinds a connection can have, and what differs between them,
// in one table. Every layer asks this table instead of comparing kind names:
// the address rule, the gateway factory, the subnet search, the pairing
// procedure, the agent's poll and the window's fields all read the same row.
#pragma once

#include <string_view>

namespace vx {

// The Kobra X start of a sliced file with its colours mapped to the
// printer's built-in PLA spools.
inline constexpr const char* KOBRA_START_CAPABILITY = "kobra-pla-4-v1";

enum class PrinterKindId { octoprint, moonraker, prusalink, bambu_connect, anycubic_lan };

struct PrinterKind {
  PrinterKindId id;
  const char* name;    // as the pairing code and the connection record spell it
  const char* device;  // the device label of the status pair
  // A printer address is entered; the Bambu hand-off has none.
  bool has_address;
  // The service's fixed port: the address is an IPv4 address only and is
  // normalised to "http://<address>:<port>". 0: the address as typed.
  int service_port;
  bool takes_key;       // an API key (or PrusaLink password) field
  bool takes_username;  // a PrusaLink user name field
  // The identity probe of the subnet search; port 0: not searchable.
  int probe_port;
  const char* probe_path;
  // The printer's own LAN pairing (credentials, certificate pin) precedes
  // the connection check, and a read-only identity check is offered.
  bool lan_pairing;
  // Files go to a desktop application, which then chooses the printer and
  // starts the print.
  bool app_handoff;
  // The name an uploaded file gets after its job id.
  const char* upload_suffix;
  // Sent with every poll: the start this connector can carry out (nullptr:
  // the ordinary start of a file it uploaded), and whether the service
  // should treat the printer as taking uploads only.
  const char* start_capability;
  bool upload_only;
  // An upload may be started once only, and the start is reserved in the
  // journal before it is sent.
  bool one_start_per_upload;
};

inline constexpr PrinterKind PRINTER_KINDS[] = {
    {
        .id = PrinterKindId::octoprint,
        .name = "octoprint",
        .device = "OctoPrint",
        .has_address = true,
        .service_port = 0,
        .takes_key = true,
        .takes_username = false,
        .probe_port = 80,
        .probe_path = "/api/version",
        .lan_pairing = false,
        .app_handoff = false,
        .upload_suffix = ".gcode",
        .start_capability = nullptr,
        .upload_only = false,
        .one_start_per_upload = false,
    },
    {
        .id = PrinterKindId::moonraker,
        .name = "moonraker",
        .device = "Moonraker",
        .has_address = true,
        .service_port = 0,
        .takes_key = true,
        .takes_username = false,
        .probe_port = 7125,
        .probe_path = "/server/info",
        .lan_pairing = false,
        .app_handoff = false,
        .upload_suffix = ".gcode",
        .start_capability = nullptr,
        .upload_only = false,
        .one_start_per_upload = false,
    },
    {
        .id = PrinterKindId::prusalink,
        .name = "prusalink",
        .device = "PrusaLink",
        .has_address = true,
        .service_port = 0,
        .takes_key = true,
        .takes_username = true,
        .probe_port = 80,
        .probe_path = "/api/version",
        .lan_pairing = false,
        .app_handoff = false,
        .upload_suffix = ".gcode",
        .start_capability = nullptr,
        .upload_only = false,
        .one_start_per_upload = false,
    },
    {
        .id = PrinterKindId::bambu_connect,
        .name = "bambu-connect",
        .device = "Bambu Connect (desktop handoff)",
        .has_address = false,
        .service_port = 0,
        .takes_key = false,
        .takes_username = false,
        .probe_port = 0,
        .probe_path = nullptr,
        .lan_pairing = false,
        .app_handoff = true,
        .upload_suffix = ".gcode.3mf",
        .start_capability = nullptr,
        .upload_only = false,
        .one_start_per_upload = false,
    },
    {
        .id = PrinterKindId::anycubic_lan,
        .name = "anycubic-lan",
        .device = "Anycubic Kobra X",
        .has_address = true,
        .service_port = 18910,
        .takes_key = false,
        .takes_username = false,
        .probe_port = 18910,
        .probe_path = "/info",
        .lan_pairing = true,
        .app_handoff = false,
        .upload_suffix = ".gcode",
        .start_capability = KOBRA_START_CAPABILITY,
        .upload_only = true,
        .one_start_per_upload = true,
    },
};

// The row of `name`, or nullptr for a name that is no printer kind.
const PrinterKind* find_printer_kind(std::string_view name);

// The row of `name`; fails with a PlainFailure for a name that is no
// printer kind.
const PrinterKind& printer_kind(std::string_view name);

}  // namespace vx
