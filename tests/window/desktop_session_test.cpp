// On a real desktop session with a notification area (tests/window/
// desktop_session.sh runs these on a virtual display with a tray host; they
// skip anywhere else): the icon appears after pairing with the status line
// as its tooltip, and a start at sign-in stays in the notification area.
#include "headless/program_support.h"
#include "window/login_start.h"
#include "window/tray.h"
#include "window/window_settings.h"
#include "window/window_texts.h"
#include "window_support.h"

#include "agent/agent.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace vx {
namespace {

using namespace vx::test;

bool desktop_session() {
  return QGuiApplication::platformName() == "xcb" && QSystemTrayIcon::isSystemTrayAvailable();
}

constexpr const char* NO_SESSION =
    "needs a desktop session with a notification area; run tests/window/desktop_session.sh";

// True when a window titled "Vorlantix Connector…" is shown on the display.
bool window_shown() {
  return std::system("xdotool search --onlyvisible --name '^Vorlantix Connector' >/dev/null") == 0;
}

TEST(DesktopSession, TheIconAppearsAfterPairingWithTheStatusAsItsTooltip) {
  if (!desktop_session()) GTEST_SKIP() << NO_SESSION;
  ScratchFolder folder;
  fakes::FakeCloud cloud("");  // takes the token the pairing makes
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("printer-key");
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.login = desktop::LoginStart({folder.path() / "autostart", "vorlantix.desktop"});
  ConnectorWindow window(folder.path(), true, std::make_shared<AnsweredDialogs>(), services);
  window.show();
  child<QCheckBox>(window, "notificationArea")->click();
  ASSERT_NE(window.tray(), nullptr);

  child<QLineEdit>(window, "code")
      ->setText(QString::fromStdString(code_for(code_record("octoprint", cloud.origin()))));
  child<QLineEdit>(window, "address")->setText(QString::fromStdString(printer.origin()));
  child<QLineEdit>(window, "key")->setText("printer-key");
  child<QPushButton>(window, "connect")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.status() == LINE_READY; }, 15000))
      << window.status().toStdString();
  EXPECT_TRUE(window.tray()->visible());
  EXPECT_EQ(window.tray()->tool_tip(), LINE_READY);
  EXPECT_EQ(window.tray()->state(), TrayState::connected);
  // Embedded in the host: the icon has a place on the screen.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.tray()->geometry().isValid(); }, 5000));
  window.quit();
}

// The program as the sign-in entry starts it. With a saved connection and
// the notification area chosen it shows no window and polls; otherwise its
// window comes up as at any start.
TEST(DesktopSession, StartedAtSignInTheProgramStaysInTheNotificationArea) {
  if (!desktop_session()) GTEST_SKIP() << NO_SESSION;
  struct Case {
    bool saved, notification_area, window;
  };
  for (Case c : {Case{true, true, false}, Case{false, true, true}, Case{true, false, true}}) {
    SCOPED_TRACE(std::to_string(c.saved) + std::to_string(c.notification_area));
    fakes::FakeCloud cloud(std::string(64, 'd'));
    cloud.start();
    Home home;
    if (c.saved) {
      home.save(resumable_record(cloud.origin()));
    }
    save_window_settings({.notification_area = c.notification_area}, home.data());
    ASSERT_FALSE(window_shown()) << "a window of an earlier case is still there";
    Program program(home, {"--development", desktop::FROM_LOGIN});
    if (c.saved) {
      ASSERT_TRUE(cloud.wait_for("poll", 1));
    }
    if (c.window) {
      EXPECT_TRUE(QTest::qWaitFor(window_shown, 10000));
    } else {
      QTest::qWait(1500);  // time enough to show a window, were it to
      EXPECT_FALSE(window_shown());
    }
    ::kill(program.pid, SIGTERM);
    program.wait(std::chrono::seconds(10));
    EXPECT_TRUE(program.ended);
    EXPECT_TRUE(QTest::qWaitFor([] { return !window_shown(); }, 5000));
  }
}

// Opened again (from the menu, say) while it runs hidden: the running
// program shows its window; no second connector starts.
TEST(DesktopSession, ASecondStartShowsTheRunningWindowInsteadOfASecondConnector) {
  if (!desktop_session()) GTEST_SKIP() << NO_SESSION;
  fakes::FakeCloud cloud(std::string(64, 'd'));
  cloud.start();
  Home home;
  home.save(resumable_record(cloud.origin()));
  save_window_settings({.notification_area = true}, home.data());
  Program first(home, {"--development", desktop::FROM_LOGIN});
  ASSERT_TRUE(cloud.wait_for("poll", 1));
  QTest::qWait(500);
  ASSERT_FALSE(window_shown());

  Program second(home, {"--development"});
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(QTest::qWaitFor(window_shown, 5000)) << "the running window came up";
  EXPECT_EQ(std::system("test \"$(xdotool search --onlyvisible --name '^Vorlantix Connector' "
                        "| wc -l)\" = 1"),
            0);
  ::kill(first.pid, SIGTERM);
  first.wait(std::chrono::seconds(10));
  EXPECT_TRUE(first.ended);
}

}  // namespace
}  // namespace vx
