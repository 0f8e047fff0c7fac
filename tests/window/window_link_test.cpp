// The agent's lifecycle as the link keeps it, without a window's actions in
// between, and what the link lets reach a window.
#include "window/window_link.h"
#include "window_support.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace vx {
namespace {

using namespace vx::test;

TEST(WindowLink, OneStartAtATimeAndStopWithdrawsIt) {
  ScratchFolder folder;
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  auto link = std::make_shared<WindowLink>(folder.path(), services);

  ActionHold first = link->hold_start();
  ASSERT_TRUE(first);
  EXPECT_TRUE(link->starting());
  EXPECT_FALSE(link->hold_start()) << "a second start while the first is in flight";
  auto search = link->begin_search();

  link->stop();
  EXPECT_TRUE(link->withdrawn(first.claim()));
  EXPECT_FALSE(link->starting());
  EXPECT_TRUE(search->is_set());
  link->launch(first.claim(), connection_record(resumable_record("http://127.0.0.1:9")));
  EXPECT_EQ(link->current_agent(), nullptr) << "a start that Stop withdrew launches nothing";

  ActionHold second = link->hold_start();
  ASSERT_TRUE(second);
  EXPECT_FALSE(link->withdrawn(second.claim()));
  first.release();  // long over: the second claim stays
  EXPECT_TRUE(link->starting());
  second.release();
  EXPECT_FALSE(link->starting());
}

// An action's work runs off the UI thread and its completion on it, with
// the work's result or the exception it threw; what the action holds ends
// once the completion returns, unless the completion moves it on, and also
// when the completion never runs because the window is gone.
TEST(WindowLink, AnActionsHoldEndsWithItsCompletionWhetherItRunsOrNot) {
  ScratchFolder folder;
  auto window = std::make_unique<ConnectorWindow>(folder.path(), false);
  auto link = window->link();
  const std::thread::id ui = std::this_thread::get_id();

  std::thread::id worked_on, done_on;
  bool held_meanwhile = false;
  std::optional<ConnectorError> refused;
  link->run(
      link->hold_busy(),
      [&](WindowLink&) -> int {
        worked_on = std::this_thread::get_id();
        throw ConnectorError("Refused.");
      },
      [&](ConnectorWindow&, Finished<int> check) {
        done_on = std::this_thread::get_id();
        held_meanwhile = link->busy();
        refused = caught<ConnectorError>(check.failure);
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return refused.has_value(); }, 5000));
  EXPECT_NE(worked_on, ui);
  EXPECT_EQ(done_on, ui);
  EXPECT_TRUE(held_meanwhile);
  EXPECT_FALSE(link->busy());
  EXPECT_STREQ(refused->what(), "Refused.");

  ActionHold kept;
  link->run(
      link->hold_start(), [](WindowLink&) { return 7; },
      [&](ConnectorWindow&, Finished<int> start) {
        EXPECT_EQ(start.result, 7);
        kept = std::move(start.hold);
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(kept); }, 5000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(link->starting()) << "moved on by the completion";
  kept.release();
  EXPECT_FALSE(link->starting());

  Gate gate;
  std::atomic<bool> completed{false};
  link->run(
      link->hold_busy(), [&](WindowLink&) { gate.wait(); },
      [&](ConnectorWindow&, Finished<>) { completed = true; });
  EXPECT_FALSE(link->hold_busy()) << "a second action while the first holds the slot";
  window.reset();
  gate.open();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !link->busy(); }, 5000));
  EXPECT_FALSE(completed);
}

TEST(WindowLink, ChangesReachTheAttachedWindowOnlyWhileItIsThere) {
  ScratchFolder folder;
  auto window = std::make_unique<ConnectorWindow>(folder.path(), false);
  auto link = window->link();
  int arrived = 0;
  std::thread([&] { link->post([&](ConnectorWindow&) { ++arrived; }); }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return arrived == 1; }, 5000));

  // Destroyed without closing: nothing posted afterwards, or still queued,
  // touches the widget (ASan reports a touch of a dead one).
  link->post([&](ConnectorWindow&) { ++arrived; });
  window.reset();
  std::thread([&] {
    link->post([&](ConnectorWindow&) { ++arrived; });
    link->log({"a late line", LineClass::note});
  }).join();
  QTest::qWait(50);
  EXPECT_EQ(arrived, 1);
}

}  // namespace
}  // namespace vx
