#include "window/transfer_meter.h"

#include "window/byte_units.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;
using Step = TransferProgress::Step;
using Clock = TransferMeter::Clock;

const Clock::time_point T0{};

// A transfer read at the given seconds after T0, with the bytes done then.
TransferMeter read(Step step, std::int64_t total,
                   std::initializer_list<std::pair<double, std::int64_t>> readings) {
  TransferMeter meter;
  for (auto [at, done] : readings) {
    meter.read({.step = step, .done = done, .total = total},
               T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
  }
  return meter;
}

TEST(TransferMeter, TheRateFollowsThePaceAndTheTimeLeftWaitsUntilItIsSteady) {
  // One reading: no pace yet.
  EXPECT_FALSE(read(Step::downloading, 10'000'000, {{0, 0}}).rate());

  // 1 MB a second, read every second: the rate is the pace; after 3 s the
  // rest (6 MB) takes 6 s.
  TransferMeter steady =
      read(Step::downloading, 10'000'000,
           {{0, 0}, {1, 1'000'000}, {2, 2'000'000}, {3, 3'000'000}, {4, 4'000'000}});
  ASSERT_TRUE(steady.rate());
  EXPECT_NEAR(*steady.rate(), 1e6, 1);
  ASSERT_TRUE(steady.left());
  EXPECT_EQ(*steady.left(), 6s);

  // Before the step ran STEADY_AFTER, no time left shows.
  EXPECT_FALSE(read(Step::downloading, 10'000'000, {{0, 0}, {1, 1'000'000}}).left());

  // A pace that halves moves the rate part of the way, not all of it.
  TransferMeter slower =
      read(Step::downloading, 10'000'000, {{0, 0}, {1, 1'000'000}, {2, 2'000'000}, {3, 2'500'000}});
  ASSERT_TRUE(slower.rate());
  EXPECT_LT(*slower.rate(), 1e6);
  EXPECT_GT(*slower.rate(), 5e5);

  // Readings taken at once (queued, then handed over together) count with
  // the next interval: no burst of speed shows.
  TransferMeter bunched =
      read(Step::downloading, 10'000'000,
           {{0, 0}, {1, 1'000'000}, {1.001, 1'500'000}, {1.002, 2'000'000}, {2, 2'000'000}});
  ASSERT_TRUE(bunched.rate());
  EXPECT_NEAR(*bunched.rate(), 1e6, 1);

  // The sending step after a download starts over: its own pace, no time left.
  TransferMeter next = read(Step::downloading, 10'000'000, {{0, 0}, {4, 4'000'000}});
  next.read({.step = Step::sending, .done = 0, .total = 10'000'000}, T0 + 5s);
  EXPECT_FALSE(next.rate());
  EXPECT_FALSE(next.left());

  // A stalled transfer has a rate of 0 and no time left.
  TransferMeter stalled = read(Step::downloading, 10'000'000, {{0, 0}, {5, 0}});
  ASSERT_TRUE(stalled.rate());
  EXPECT_EQ(*stalled.rate(), 0);
  EXPECT_FALSE(stalled.left());
}

TEST(TransferMeter, TextsReadAsPeopleWriteThem) {
  const struct {
    QString got, expected;
  } cases[] = {
      {size_text(999), "999 bytes"},
      {size_text(1000), "1 KB"},
      {size_text(999'999), "999 KB"},
      {size_text(1'000'000), "1.0 MB"},
      {amount_text(4, 10), "4 of 10 bytes"},
      {amount_text(52'000, 512'000), "52 of 512 KB"},
      {amount_text(52'400'000, 209'700'000), "52.4 of 209.7 MB"},
      {amount_text(0, 1'000'000), "0.0 of 1.0 MB"},
      {rate_text(850), "850 bytes/s"},
      {rate_text(512'400), "512 KB/s"},
      {rate_text(3'420'000), "3.4 MB/s"},
      {left_text(12s), "12 s left"},
      {left_text(60s), "1 min left"},
      {left_text(61s), "2 min left"},
      {left_text(3600s + 30 * 60s), "1 h 30 min left"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  TransferMeter meter = read(Step::downloading, 209'700'000,
                             {{0, 0}, {1, 3'400'000}, {2, 6'800'000}, {3, 10'200'000}});
  EXPECT_EQ(
      transfer_text({.step = Step::downloading, .done = 10'200'000, .total = 209'700'000}, meter),
      "Downloading the file · 10.2 of 209.7 MB · 3.4 MB/s · 59 s left");
  EXPECT_EQ(
      transfer_text({.step = Step::verifying, .done = 209'700'000, .total = 209'700'000}, meter),
      "Verifying the file · 209.7 MB");
  EXPECT_EQ(transfer_text({.step = Step::starting, .done = 0, .total = 0}, TransferMeter{}),
            "Starting the print…");
}

}  // namespace
}  // namespace vx
