/*
 * Estimates a transfer's speed and time left from successive progress readings and words them as
 * one line of text. Only read() changes the estimate; rate() and left() report from what it last
 * stored, so the time left does not count down between readings. Pass a reading to read() before
 * transfer_text, or its amount is shown beside an older estimate.
 */
#include "transfer_meter.h"

#include "byte_units.h"
#include "window_texts.h"

#include <QStringList>

#include <cmath>

namespace vx {

void TransferMeter::read(const TransferProgress& progress, Clock::time_point now) {
  // Another step, another total or a shrinking count starts the measurement over, since the old
  // rate says nothing about the new transfer. This reading is only the baseline; a rate needs a
  // later one.
  if (progress.step != step_ || progress.total != total_ || progress.done < last_done_) {
    step_ = progress.step;
    total_ = progress.total;
    began_ = now;
    last_at_ = now;
    last_done_ = progress.done;
    rate_.reset();
    return;
  }
  // Readings close together add up into the next interval.
  if (now - last_at_ < SHORTEST_INTERVAL) return;
  const double seconds = std::chrono::duration<double>(now - last_at_).count();
  const double sample = static_cast<double>(progress.done - last_done_) / seconds;
  // Each interval counts by its length: a long one moves the rate further
  // than a short one.
  const double weight = 1 - std::exp(-seconds / std::chrono::duration<double>(SMOOTHING).count());
  // The first sample is taken whole. After that, an interval as long as SMOOTHING weighs 1 - 1/e,
  // about 0.63: a rate of 100 and a sample of 200 give about 163.
  rate_ = rate_ ? *rate_ + weight * (sample - *rate_) : sample;
  last_at_ = now;
  last_done_ = progress.done;
}

std::optional<double> TransferMeter::rate() const {
  return rate_;
}

std::optional<std::chrono::seconds> TransferMeter::left() const {
  // A rate below 1 is refused because dividing by it could give an enormous or infinite time.
  if (!rate_ || *rate_ < 1 || last_at_ - began_ < STEADY_AFTER || total_ <= last_done_) {
    return std::nullopt;
  }
  // Rounded up, so the result is at least one second while anything remains.
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(total_ - last_done_) / *rate_)));
}

QString left_text(std::chrono::seconds left) {
  const std::int64_t seconds = left.count();
  if (seconds < 60) return QString(texts::LEFT_SECONDS).arg(seconds);
  // Minutes round up: 61 seconds give 120 / 60 = 2. From 3541 seconds on this reaches 60, which
  // reads as 1 hour and 0 minutes.
  const std::int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return QString(texts::LEFT_MINUTES).arg(minutes);
  return QString(texts::LEFT_HOURS).arg(minutes / 60).arg(minutes % 60);
}

QString transfer_text(const TransferProgress& progress, const TransferMeter& meter) {
  using Step = TransferProgress::Step;
  // Rate and time left join the amount only once the meter has them, so a transfer's first line
  // shows the amount alone.
  auto moving = [&](WindowText format) {
    QStringList parts{amount_text(progress.done, progress.total)};
    if (auto rate = meter.rate()) parts << rate_text(*rate);
    if (auto left = meter.left()) parts << left_text(*left);
    return QString(format).arg(parts.join(texts::DETAIL_SEPARATOR));
  };
  switch (progress.step) {
    case Step::downloading:
      return moving(texts::DOWNLOADING);
    case Step::verifying:
      return QString(texts::VERIFYING).arg(size_text(progress.total));
    case Step::sending:
      return moving(texts::SENDING);
    case Step::starting:
    case Step::ended:
      break;
  }
  return texts::STARTING;
}

}  // namespace vx
