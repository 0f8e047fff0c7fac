// The gateway's per-kind branches. Gateway (gateway.h) only dispatches by
// kind; each kind's behaviour lives in its own file, so that a kind can be
// built and changed without touching the others:
//
//   printer_octoprint.cpp, printer_moonraker.cpp, printer_prusalink.cpp
//     the three HTTP printer services (with printer_multipart.cpp for the
//     form upload that OctoPrint and Moonraker share);
//   the "bambu-connect" branches (the Bambu Connect hand-off) and the
//   "anycubic-lan" branches (the Kobra X), each defined by its own unit.
//
// Every branch is called on the thread that owns the gateway; none keeps
// state outside the gateway's own fields.
#pragma once

#include "gateway.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

// Device labels of the status pair.
inline constexpr const char* OCTOPRINT_DEVICE = "OctoPrint";
inline constexpr const char* MOONRAKER_DEVICE = "Moonraker";
inline constexpr const char* PRUSALINK_DEVICE = "PrusaLink";

// Sentences the HTTP printer branches fail with.
inline constexpr const char* INVALID_TRANSFER_NAME = "Invalid transfer filename.";
inline constexpr const char* PRINTER_TOO_LARGE = "Printer response too large.";
inline constexpr const char* UPLOAD_NOT_CONFIRMED =
    "Printer did not confirm the upload. Check it before retrying.";
inline constexpr const char* NOT_IDLE_AND_READY = "Printer is not idle and ready.";

// Every byte of the UTF-8 text except ASCII letters, digits, "_", ".", "-"
// and "~" as "%XX" (upper-case hex); "/" stays as it is when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

// A transfer file name is a job id (36 lower-case hex digits or "-") and
// ".gcode"; anything else fails with ConnectorError INVALID_TRANSFER_NAME
// before a printer hears of it.
void check_transfer_name(const std::string& name);

// PrusaLink traffic goes through the gateway's own client setup: no proxy,
// no redirect, and the printer's login: Digest with `username` and `key` as
// the password when a username is set, else X-Api-Key when a key is set
// (with a username the key never travels as a header). 15 s per wait.
HttpRequest prusalink_request(const Gateway& gateway, const std::string& method,
                              const std::string& path);

// The path of a file that a printer stored, checked by safe_path.
std::string printer_path(const Json& value);

// The multipart form upload of OctoPrint and Moonraker: `fields` (name,
// value) in order, then the file, POSTed to the gateway's url + `endpoint`
// with the file streamed in pieces. Returns the parsed JSON reply.
using FormFields = std::vector<std::pair<std::string, std::string>>;
Json multipart_upload(const Gateway& gateway, const std::string& endpoint, const FormFields& fields,
                      const std::filesystem::path& file, const std::string& name);

// A start never reaches a printer that is not "ready" by a fresh status
// check; fails with ConnectorError NOT_IDLE_AND_READY.
void require_ready(Gateway& gateway);

StatusPair octoprint_status_branch(Gateway& gateway);
std::string octoprint_upload_branch(Gateway& gateway, const std::filesystem::path& file,
                                    const std::string& name);
void octoprint_start_branch(Gateway& gateway, const std::string& path);

StatusPair moonraker_status_branch(Gateway& gateway);
std::string moonraker_upload_branch(Gateway& gateway, const std::filesystem::path& file,
                                    const std::string& name);
void moonraker_start_branch(Gateway& gateway, const std::string& path);

StatusPair prusalink_status_branch(Gateway& gateway);
std::string prusalink_upload_branch(Gateway& gateway, const std::filesystem::path& file,
                                    const std::string& name);
void prusalink_start_branch(Gateway& gateway, const std::string& path);

// "bambu-connect": the hand-off to the Bambu Connect desktop application.
StatusPair bambu_status_branch(Gateway& gateway);
std::string bambu_upload_branch(Gateway& gateway, const std::filesystem::path& file,
                                const std::string& name);
std::optional<std::string> bambu_start_branch(Gateway& gateway, const std::string& path,
                                              const StartOptions& options);

// "anycubic-lan": the Kobra X through its LAN adapter. The pairing store of
// the gateway's folder when it pairs exactly this address, else nothing.
std::optional<Json> kobra_pairing(const Gateway& gateway);
StatusPair kobra_status_branch(Gateway& gateway);
std::string kobra_upload_branch(Gateway& gateway, const std::filesystem::path& file,
                                const std::string& name);
std::optional<std::string> kobra_start_branch(Gateway& gateway, const std::string& path,
                                              const StartOptions& options);

}  // namespace vx
