// The agent's lifecycle as the link keeps it, without a window's actions in
// between, and what the link lets reach a window.
#include "window/window_link.h"
#include "window_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace vx {
namespace {

using namespace vx::test;

TEST(WindowLink, OneStartAtATimeAndStopWithdrawsIt) {
  ScratchFolder folder;
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  auto link = std::make_shared<WindowLink>(folder.path(), services);

  WindowLink::Claim first = link->claim_launch();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(link->starting());
  EXPECT_EQ(link->claim_launch(), 0u) << "a second start while the first is in flight";
  auto search = link->begin_search();

  link->stop();
  EXPECT_TRUE(link->withdrawn(first));
  EXPECT_FALSE(link->starting());
  EXPECT_TRUE(search->is_set());
  link->launch(first, connection_record(resumable_record("http://127.0.0.1:9")));
  EXPECT_EQ(link->current_agent(), nullptr) << "a start that Stop withdrew launches nothing";

  WindowLink::Claim second = link->claim_launch();
  ASSERT_NE(second, 0u);
  EXPECT_FALSE(link->withdrawn(second));
  link->end_claim(first);  // long over: the second claim stays
  EXPECT_TRUE(link->starting());
  link->end_claim(second);
  EXPECT_FALSE(link->starting());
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
