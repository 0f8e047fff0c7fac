/*
 * Thins out a job's progress: the sink hears a report when the step, the total or the whole
 * percent differs from the last one passed on, and for each `ended`.
 */
#include "progress.h"

namespace vx {

void ProgressReporter::operator()(TransferProgress::Step step, std::int64_t done,
                                  std::int64_t total) {
  if (!sink_) return;
  auto percent = [](std::int64_t part, std::int64_t whole) {
    return whole > 0 ? part * 100 / whole : 0;
  };
  if (step == reported_.step && total == reported_.total &&
      percent(done, total) == percent(reported_.done, reported_.total) &&
      step != TransferProgress::Step::ended) {
    return;
  }
  reported_ = {step, done, total};
  try {
    sink_(reported_);
  } catch (...) {
    // What shows the progress never stops the job.
  }
}

}  // namespace vx
