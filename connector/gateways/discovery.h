// Finding printer services of one kind on a small home subnet, so that the
// user can pick an address instead of typing it. Only identity requests go
// out (never a key or password), and nothing moves, heats or prints.
//
// Thread-safety: no shared state; a search runs its own worker pools and
// returns when every probe has finished.
#pragma once

#include "texts/sentence.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The subnet a search offers first: the most common home subnet.
inline constexpr const char* DEFAULT_SUBNET = "192.168.1.0/24";
inline constexpr Sentence DISCOVERY_FAILED{SentenceId::gateways_discovery_failed};
inline constexpr Sentence HOME_SUBNET_ONLY{SentenceId::gateways_home_subnet_only};

// Workers of one pass, and the limits of one probe.
inline constexpr int PROBE_WORKERS = 16;
inline constexpr std::chrono::milliseconds PROBE_CONNECT_WAIT{350};
inline constexpr std::chrono::seconds PROBE_IDENTITY_WAIT{1};

// "http://<IPv4>:<port>" of `address` when the service there is of `kind`
// ("octoprint", "moonraker", "prusalink", "anycubic-lan"); never fails.
// `answered` (when given) is set when the address accepted a connection on
// the kind's port, whatever it then said.
std::optional<std::string> probe(const std::string& address, std::string_view kind,
                                 bool* answered = nullptr);

// How far a search has come: `checked` of `total` addresses of the current
// pass probed, `answered` of them accepted a connection. `announcing` is set
// while a Kobra X search waits for printers to announce themselves (SSDP);
// then nothing is counted yet.
struct SearchProgress {
  std::size_t checked = 0;
  std::size_t total = 0;
  std::size_t answered = 0;
  bool announcing = false;
  bool operator==(const SearchProgress&) const = default;
};
// Called from the search's worker threads, one call at a time, with counts
// that only grow within a pass.
using SearchProgressSink = std::function<void(const SearchProgress&)>;

// The service addresses of `kind` found on `subnet` (/24 or smaller, private
// IPv4), in address order. A Kobra X is first looked for with one SSDP
// search; only when no hinted address verifies is every address probed.
// Fails with ConnectorError for a refused subnet and with PlainFailure for a
// kind that cannot be searched for.
std::vector<std::string> discover_printers(std::string_view subnet, std::string_view kind,
                                           const SearchProgressSink& progress = {});

}  // namespace vx
