// Wall-clock time as the connector sends and stores it, the one seam through
// which the agent and the gateways read it, and the job expiry format.
#pragma once

#include <functional>
#include <string>

namespace vx {

// Milliseconds since the Unix epoch.
long long now_ms();

// A source of wall-clock milliseconds. The real one is now_ms; tests hand
// in their own to move time without sleeping.
using WallClock = std::function<long long()>;

// An ISO-8601 date and time with a UTC offset ("Z" or ±HH:MM) as seconds since
// the epoch; a text without an offset, or one that does not parse, fails
// with a PlainFailure.
double parse_expiry(const std::string& text);

}  // namespace vx
