// Values the whole connector shares.
#pragma once

#include <cstdint>

namespace vx {

inline constexpr const char* VERSION = "0.8.1-beta";

// The largest file the connector transfers (250 MiB).
inline constexpr std::int64_t MAX_BYTES = 262144000;

// Reply cap of the connector's JSON requests (1 MiB) and the piece size of
// every streamed file.
inline constexpr std::size_t REPLY_LIMIT = 1048576;
inline constexpr std::size_t CHUNK_BYTES = 1048576;

}  // namespace vx
