// How a transfer in hand reads to a person: how much of it has moved out of
// how much, how fast it moves, and, once its pace is steady, how long it
// still takes, as download managers show it.
//
// Thread-safety: a TransferMeter belongs to the window's thread.
#pragma once

#include "agent/agent.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vx {

// The pace of one transfer step, from the readings of its progress. The rate
// is smoothed over a few seconds, so that the pieces a transfer moves in do
// not make it jump; the time left is given only once the step has run for a
// few seconds and the rate has settled.
class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // The step's rate is smoothed over about this long.
  static constexpr std::chrono::seconds SMOOTHING{5};
  // The time left shows once the step has run this long.
  static constexpr std::chrono::seconds STEADY_AFTER{3};
  // Readings closer together than this add up into one interval: the
  // window may take several queued readings at once.
  static constexpr std::chrono::milliseconds SHORTEST_INTERVAL{250};

  // Reads `progress` at `now`. A new step, or a step that went back, starts
  // the measure over.
  void read(const TransferProgress& progress, Clock::time_point now);

  // Bytes per second, once two readings of the step lie apart in time.
  std::optional<double> rate() const;
  // The time left for the step, once it is steady.
  std::optional<std::chrono::seconds> left() const;

 private:
  TransferProgress::Step step_ = TransferProgress::Step::ended;
  std::int64_t total_ = 0;
  Clock::time_point began_{};
  Clock::time_point last_at_{};
  std::int64_t last_done_ = 0;
  std::optional<double> rate_;
};

// The time left: "12 s left" under a minute, else whole minutes rounded up
// ("3 min left").
QString left_text(std::chrono::seconds left);

// The activity line of `progress` as `meter` measures it, for example
// "Downloading the file · 52.4 of 209.7 MB · 3.4 MB/s · 45 s left".
QString transfer_text(const TransferProgress& progress, const TransferMeter& meter);

}  // namespace vx
