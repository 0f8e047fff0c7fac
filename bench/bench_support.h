// What the benchmarks share: a wall-clock stopwatch and the large files they
// time the connector on.
#pragma once

#include "core/constants.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vx::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `bytes` of a fixed pseudo-random sequence, written in 1 MiB pieces.
inline void write_random_file(const std::filesystem::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(CHUNK_BYTES / 8);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& v : block) v = gen();
    std::size_t n = std::min(bytes - done, CHUNK_BYTES);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

}  // namespace vx::bench
