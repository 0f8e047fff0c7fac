// The slowest a transfer's body may move, and the watch that holds one
// transfer to it. Every transfer of the connector has the same floor:
// http_send's bodies in either direction (core/http.h), among them the Kobra X
// upload (kobra/kobra_upload.h).
//
// Thread-safety: a RateFloorWatch belongs to the thread of its transfer.
#pragma once

#include <chrono>
#include <cstdint>

namespace vx {

// Fewer than `bytes_per_second` on average over `window` fails a transfer as
// too slow, so that a peer taking a byte now and then cannot hold it. A floor
// of 0 bytes per second holds nothing.
struct RateFloor {
  std::int64_t bytes_per_second = 1024;
  std::chrono::seconds window{30};
};

// Counts a transfer's bytes window by window. The first window starts when
// the watch is made; a window that passes with enough bytes starts the next
// one, and so does every pause. Within a window only the sum counts, so a
// burst carries a window in which little else moved.
class RateFloorWatch {
 public:
  using Clock = std::chrono::steady_clock;

  RateFloorWatch(RateFloor floor, Clock::time_point now) : floor_(floor), since_(now) {}

  // The body is on its way and `bytes` more of it have moved by `now` (0 is
  // a reading too). False once a whole window has passed with fewer bytes
  // than the floor asks of it.
  bool moved(Clock::time_point now, std::int64_t bytes);

  // Nothing is on its way at `now`, such as while a peer thinks before its
  // reply begins: the window starts over, since a pause is bounded by the
  // transfer's other limits, not by the floor.
  void paused(Clock::time_point now) { start_window(now); }

 private:
  void start_window(Clock::time_point now) {
    since_ = now;
    bytes_ = 0;
  }

  RateFloor floor_;
  Clock::time_point since_;
  std::int64_t bytes_ = 0;  // moved since `since_`
};

}  // namespace vx
