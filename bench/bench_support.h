// What the benchmarks share: a wall-clock stopwatch, the large files they
// time the connector on, and what starting the real program on a saved
// connection takes.
#pragma once

#include "core/constants.h"
#include "core/json.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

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

// The saved record of a confirmed OctoPrint pairing with a fake service and
// printer (the printer's key is "bench-key").
inline Json saved_record(const std::string& service, const std::string& printer,
                         const std::string& token) {
  Json r = Json::object();
  r["origin"] = service;
  r["version"] = 1;
  r["kind"] = "octoprint";
  r["id"] = "0123abcd-4567-89ef-0123-456789abcdef";
  r["token"] = token;
  r["url"] = printer;
  r["apiKey"] = "bench-key";
  return r;
}

// This process's environment for a program whose data folder and sealing
// key live in `home`, with `extra` ("NAME=value") added.
inline std::vector<std::string> program_environment(const std::filesystem::path& home,
                                                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("LOCALAPPDATA=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("LOCALAPPDATA=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace vx::bench
