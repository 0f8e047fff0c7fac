// Small text and time rules every layer shares.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// Without ASCII white space (space, tab, line breaks, vertical tab, form
// feed) at both ends.
std::string trim(std::string_view text);

// ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view text);

// Equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);

// Wall-clock milliseconds since the Unix epoch: every time the connector
// sends or stores.
long long now_ms();

}  // namespace vx
