// The Kobra X's built-in spools, read through a control exchange, and the
// print start of a sliced file with its colours mapped to them. Callers
// include this unit for the control exchange (kobra_exchange) and the slice
// check (kobra_slice) as well.
//
// Thread-safety: no shared state; every function may run on any thread.
// start_print blocks its caller for the whole start (four short printer
// connections, one after another).
#pragma once

#include "texts/sentence.h"

#include "core/clock.h"
#include "core/json.h"
#include "kobra/kobra_exchange.h"
#include "kobra/kobra_slice.h"
#include "kobra/kobra_status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::kobra {

inline constexpr Sentence SPOOLS_UNAVAILABLE{SentenceId::kobra_spools_unavailable};
inline constexpr Sentence EXTERNAL_UNIT{SentenceId::kobra_external_unit};
inline constexpr Sentence INVALID_SPOOLS{SentenceId::kobra_invalid_spools};
inline constexpr Sentence INVALID_SPOOL_INDEX{SentenceId::kobra_invalid_spool_index};
inline constexpr Sentence DUPLICATE_SPOOL_INDEX{SentenceId::kobra_duplicate_spool_index};
inline constexpr Sentence CHOOSE_PLA_SLOT{SentenceId::kobra_choose_pla_slot};

inline constexpr Sentence ASSIGN_SLOTS{SentenceId::kobra_assign_slots};
inline constexpr Sentence INVALID_TARGET{SentenceId::kobra_invalid_target};
inline constexpr Sentence START_EXPIRED{SentenceId::kobra_start_expired};
inline constexpr Sentence FILE_NOT_IDENTIFIED{SentenceId::kobra_file_not_identified};
inline constexpr Sentence PRINTER_NOT_IDLE{SentenceId::kobra_printer_not_idle};
inline constexpr Sentence START_EXPIRED_BEFORE_SENDING{
    SentenceId::kobra_start_expired_before_sending};
inline constexpr Sentence START_NOT_CONFIRMED{SentenceId::kobra_start_not_confirmed};

// One built-in spool slot as the printer reported it.
struct Spool {
  int slot = 0;  // 1 to 4
  bool loaded = false;
  bool pla = false;                  // the material is PLA ("OTHER" otherwise)
  std::optional<std::string> color;  // "#RRGGBB"; nothing when unusable
};

// The built-in spools at one moment, in slot order.
struct SpoolSnapshot {
  std::int64_t observed_at = 0;  // ms since the epoch
  std::vector<Spool> slots;
};

// The snapshot from the reply to "multiColorBox"/"getInfo"; nothing else of
// the reply.
SpoolSnapshot spool_snapshot(const Json& reply);

// The form that goes out with the telemetry:
// {"observedAt": ms, "slots": [{"slot", "loaded", "material", "color"}...]}.
Json spool_json(const SpoolSnapshot& spools);

// Red, green, blue and 255 of a loaded PLA spool in built-in slot `slot`
// (1 to 4, else CHOOSE_PLA_SLOT).
std::array<int, 4> builtin_slot(const SpoolSnapshot& spools, int slot);

// True when the reply to "file"/"fileDetails" is accepted and names exactly
// `filename` with a file_size equal to `size`; anything short of that could
// start another print.
bool identifies_upload(const Json& reply, const std::string& filename, std::uint64_t size);

// The slots of a start job when they give each of `count` colours (1 to 4)
// its own built-in slot, an integer 1 to 4; else ConnectorError
// ASSIGN_SLOTS.
std::vector<int> assign_slots(const Json& slots, std::size_t count);

// What a start prints: an uploaded file, its slice metadata and the
// built-in slot (1 to 4) of each sliced colour, in colour order.
struct StartTarget {
  std::string filename;
  SliceMetadata metadata;
  std::vector<int> slots;
};

// The target of a start as it arrives: the upload's sidecar (the stored
// form of its SliceMetadata), which travelled through a file, checked again
// (INVALID_TARGET for a file name or metadata a start refuses), then the
// job's slots (assign_slots).
StartTarget start_target(const std::string& filename, const Json& sidecar, const Json& slots);

// The data of the "print"/"start" request. Colour i of the slice goes to
// slots[i], whose colour as the printer reported it is colors[i]. A payload
// is never built from an unchecked target: a file name or metadata that
// start_target would refuse fails with INVALID_TARGET, slots that do not fit
// the colours with ASSIGN_SLOTS, and a `colors` of another length with
// std::invalid_argument.
Json build_payload(const StartTarget& target, const std::vector<std::array<int, 4>>& colors);

// What start_print reads from outside besides the printer. The expiry is
// compared with `clock`, so that the agent's own clock decides it.
struct StartSeams {
  WallClock clock = wall_now;
  SessionLimits limits = {};  // connection and subscription waits of each exchange
  // How long the file check asks again while the printer does not list the
  // uploaded file yet: it may list a new file a moment after it took it.
  std::chrono::milliseconds listing_wait = std::chrono::seconds(5);
  // Called once, right before the "print"/"start" request is published,
  // after every check: up to then only read-only requests have reached the
  // printer. A failure it throws passes as it is, and nothing is started.
  std::function<void()> sending = {};
};

// Starts the print of the target's file, uploaded before, with slice colour
// i on built-in slot slots[i]; returns the file name once the printer
// confirmed. The target is checked as build_payload checks it.
// `expires` is the job's expiry (core/clock.h). The spools, the file on the printer
// and its idle state are confirmed afresh each time; the start request goes
// out at most once and only after every check passed. After a failure of the
// start request itself it is open whether the printer started, so nothing
// repeats it.
std::string start_print(const std::string& url, const Credentials& credentials,
                        const StartTarget& target, ExpiryTime expires,
                        const StartSeams& seams = {});

}  // namespace vx::kobra
