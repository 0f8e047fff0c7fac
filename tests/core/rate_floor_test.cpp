#include "core/rate_floor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;

// One reading of a transfer: `bytes` more by `at` after the watch began, or
// a pause at `at` when `bytes` is empty.
struct Reading {
  std::chrono::milliseconds at;
  std::optional<std::int64_t> bytes;
};

// The connector's floor: 1 KiB/s over 30 s, so 30720 bytes per window.
TEST(RateFloorWatch, JudgesEachWindowByItsSum) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    bool keeps_up;  // what the last reading says; every earlier one passes
  } cases[] = {
      {"a window one byte short fails", {{30s, 30719}}, false},
      {"a window at the floor passes", {{30s, 30720}}, true},
      {"nothing is judged before the window ends", {{29'999ms, 0}}, true},
      {"a burst carries its window", {{1s, 40000}, {29s, 0}, {30s, 0}}, true},
      {"bytes of a window that passed do not carry over",
       {{1s, 100000}, {30s, 0}, {60s, 0}},
       false},
      {"a pause before the body does not count", {{100s, std::nullopt}, {129s, 0}}, true},
      {"the window after a pause is held to the floor",
       {{100s, std::nullopt}, {130s, 30719}},
       false},
  };
  const RateFloor floor;
  const auto start = RateFloorWatch::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateFloorWatch watch(floor, start);
    bool keeps_up = true;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      ASSERT_TRUE(keeps_up) << "failed before reading " << i;
      if (r.bytes) {
        keeps_up = watch.moved(start + r.at, *r.bytes);
      } else {
        watch.paused(start + r.at);
      }
    }
    EXPECT_EQ(keeps_up, c.keeps_up);
  }
}

}  // namespace
}  // namespace vx
