// Wall-clock time as the connector sends and stores it, the one seam through
// which the agent and the gateways read it, and the job expiry format.
#pragma once

#include "texts/sentence.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// A moment on the wall clock to the millisecond: the precision the journal
// stores and the printers' messages carry.
using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The wall clock now.
WallTime wall_now();

// A source of wall-clock time. The real one is wall_now; tests hand in their
// own to move time without sleeping.
using WallClock = std::function<WallTime()>;

// Milliseconds since the Unix epoch: the number a WallTime is stored and sent
// as.
constexpr std::int64_t epoch_ms(WallTime when) {
  return when.time_since_epoch().count();
}

// `when` written with strftime's `format`, in this computer's local time or
// in UTC (whole seconds; the milliseconds are dropped).
enum class TimeZone { local, utc };
std::string format_time(WallTime when, const char* format, TimeZone zone);

// A job's expiry: seconds since the epoch with their fraction, exactly as the
// service wrote them.
using ExpiryTime = std::chrono::sys_time<std::chrono::duration<double>>;

// An ISO-8601 date and time with a UTC offset ("Z" or ±HH:MM); a text without
// an offset, or one that does not parse, fails with a PlainFailure.
ExpiryTime parse_expiry(const std::string& text);

// True when `expiry` does not lie after `now`: a clock that reads exactly the
// expiry counts as expired, and a NaN expiry never lies in the future. The
// clock is read in seconds, its milliseconds divided down.
bool expired(ExpiryTime expiry, WallTime now);

// An HTTP Date header in any of the three forms a recipient must accept:
// the current "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete "Sunday,
// 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"; nullopt for
// anything else. A two-digit year is read as the latest year with those
// digits that puts the date no more than 50 years after `now`.
std::optional<WallTime> parse_http_date(std::string_view text, WallTime now = wall_now());

// How far this computer's clock may drift from the service's before the
// connector says so: job expiry is judged by this computer's clock, so a
// clock far off makes every job look expired (or never expire).
inline constexpr std::chrono::minutes CLOCK_SKEW_LIMIT{2};

// How far this computer's clock (`here`) is ahead of the service's
// (`service`, read from its reply); negative when behind.
constexpr std::chrono::milliseconds clock_skew(WallTime here, WallTime service) {
  return here - service;
}

// A clock far off, and by how much (%1: one of the amounts below).
inline constexpr Sentence CLOCK_AHEAD{SentenceId::core_clock_ahead};
inline constexpr Sentence CLOCK_BEHIND{SentenceId::core_clock_behind};
inline constexpr Sentence CLOCK_MINUTE{SentenceId::core_clock_minute};
inline constexpr Sentence CLOCK_MINUTES{SentenceId::core_clock_minutes};
inline constexpr Sentence CLOCK_HOUR{SentenceId::core_clock_hour};
inline constexpr Sentence CLOCK_HOURS{SentenceId::core_clock_hours};
inline constexpr Sentence CLOCK_DAY{SentenceId::core_clock_day};
inline constexpr Sentence CLOCK_DAYS{SentenceId::core_clock_days};

// What to do about a clock far off.
inline constexpr Sentence CLOCK_REMEDY{SentenceId::core_clock_remedy};

// What is wrong with a clock `skew` off the service's, with the size of the
// difference; nullopt while it lies within CLOCK_SKEW_LIMIT. The doctor
// says it beside its own thing to do.
std::optional<std::string> clock_skew_finding(std::chrono::milliseconds skew);

// The status line's sentence for it: the finding, then CLOCK_REMEDY.
std::optional<std::string> clock_skew_line(std::chrono::milliseconds skew);

}  // namespace vx
