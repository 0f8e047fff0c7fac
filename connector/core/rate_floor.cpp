/*
 * Sums moved bytes and, once a window is over, compares them with rate times seconds: by default
 * 1024 * 30 = 30720.
 */
#include "rate_floor.h"

namespace vx {

bool RateFloorWatch::moved(Clock::time_point now, std::int64_t bytes) {
  bytes_ += bytes;
  if (floor_.bytes_per_second <= 0 || now - since_ < floor_.window) return true;
  if (bytes_ < floor_.bytes_per_second * floor_.window.count()) return false;
  start_window(now);
  return true;
}

}  // namespace vx
