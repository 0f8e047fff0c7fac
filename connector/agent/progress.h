// How far the job in hand has come, for a window to show while it runs.
//
// Thread-safety: a ProgressReporter belongs to the thread of the job it
// reports (the agent thread); the sink is called there.
#pragma once

#include <cstdint>
#include <functional>

namespace vx {

// `total` is the declared file size (0 for a start); `done` counts the bytes
// of the current step. Every job ends with the step `ended`.
struct TransferProgress {
  enum class Step { downloading, verifying, sending, starting, ended };
  Step step = Step::ended;
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool operator==(const TransferProgress&) const = default;
};
using ProgressSink = std::function<void(const TransferProgress&)>;

// Passes a step's progress on to a sink when the step or its whole percent
// changed, so that a window hears at most about a hundred reports a step. A
// sink that fails never stops the job.
class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressSink sink) : sink_(std::move(sink)) {}
  void operator()(TransferProgress::Step step, std::int64_t done, std::int64_t total);

 private:
  ProgressSink sink_;
  TransferProgress reported_;
};

}  // namespace vx
