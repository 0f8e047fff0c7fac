// Finding printer services of one kind on a small home subnet, so that the
// user can pick an address instead of typing it. Only identity requests go
// out (never a key or password), and nothing moves, heats or prints.
//
// Thread-safety: no shared state; a search runs its own worker pools and
// returns when every probe has finished.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr const char* HOME_SUBNET_ONLY =
    "Enter your home subnet, for example 192.168.1.0/24 (at most 254 addresses).";

// Workers of one pass, and the limits of one probe (seconds).
inline constexpr int PROBE_WORKERS = 16;
inline constexpr double PROBE_CONNECT_SECONDS = 0.35;
inline constexpr double PROBE_IDENTITY_SECONDS = 1;

// "http://<IPv4>:<port>" of `address` when the service there is of `kind`
// ("octoprint", "moonraker", "prusalink", "anycubic-lan"); never fails.
std::optional<std::string> probe(const std::string& address, std::string_view kind);

// The service addresses of `kind` found on `subnet` (/24 or smaller, private
// IPv4), in address order. A Kobra X is first looked for with one SSDP
// search; only when no hinted address verifies is every address probed.
// Fails with ConnectorError for a refused subnet and with PlainFailure for a
// kind that cannot be searched for.
std::vector<std::string> discover_printers(std::string_view subnet, std::string_view kind);

}  // namespace vx
