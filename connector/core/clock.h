// Wall-clock time as the connector sends and stores it, the one seam through
// which the agent and the gateways read it, and the job expiry format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace vx
