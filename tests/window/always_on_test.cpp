// Always on: the sign-in box and its entry, the window's own settings file,
// closing into the notification area, the icon's state, notifications and
// menu. The icon's host is stood in for here (the tests say one is there);
// a real notification area is tried in DesktopSession.
#include "window/startup.h"
#include "window/tray.h"
#include "window/window_texts.h"
#include "window_support.h"

#include "agent/agent.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "kobra/kobra_trust.h"

#include <QAction>
#include <QCheckBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vx {
namespace {

using namespace vx::test;
namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A saved connection to the fake service, a sign-in place of the test's own,
// and a notification area that is there unless a test says otherwise.
struct AlwaysOnRig {
  AlwaysOnRig() : cloud(std::string(64, 'd')) {
    cloud.start();
    save_config(resumable_record(cloud.origin()), folder.path());
    services.make_agent = &quick_agent;
    services.login = desktop::LoginStart({folder.path() / "autostart", "vorlantix.desktop"});
    services.program = [] { return fs::path("/opt/vorlantix/vorlantix-connector"); };
    services.tray_available = [this] { return tray_there; };
  }
  std::unique_ptr<ConnectorWindow> open() {
    // Development mode: the fake service is on loopback.
    auto window = std::make_unique<ConnectorWindow>(folder.path(), true,
                                                    std::make_shared<AnsweredDialogs>(), services);
    restore_saved_connection(*window, folder.path(), true);
    window->show();
    return window;
  }
  fs::path entry() const { return folder.path() / "autostart" / "vorlantix.desktop"; }
  ScratchFolder folder;
  fakes::FakeCloud cloud;
  bool tray_there = true;
  WindowServices services = WindowServices::real();
};

QCheckBox* box(ConnectorWindow& window, const char* name) {
  return child<QCheckBox>(window, name);
}

bool polls_go_on(const fakes::FakeCloud& cloud) {
  auto before = cloud.calls("poll").size();
  return QTest::qWaitFor([&] { return cloud.calls("poll").size() > before + 2; }, 5000);
}

TEST(AlwaysOn, TheSignInBoxWritesAndRemovesItsEntryAndIsRemembered) {
  AlwaysOnRig rig;
  {
    auto window = rig.open();
    EXPECT_FALSE(box(*window, "startAtLogin")->isChecked()) << "off by default";
    box(*window, "startAtLogin")->click();
    EXPECT_NE(
        read(rig.entry())
            .find("\nExec=\"/opt/vorlantix/vorlantix-connector\" --from-login --development\n"),
        std::string::npos);
    EXPECT_TRUE(load_window_settings(rig.folder.path()).start_at_login);
  }
  {
    auto window = rig.open();
    EXPECT_TRUE(box(*window, "startAtLogin")->isChecked());
    box(*window, "startAtLogin")->click();
    EXPECT_FALSE(fs::exists(rig.entry()));
    EXPECT_TRUE(fs::is_empty(rig.folder.path() / "autostart"));
    EXPECT_FALSE(load_window_settings(rig.folder.path()).start_at_login);
  }
  // A place that cannot take the entry: the box stays off and says so.
  fs::remove_all(rig.folder.path() / "autostart");
  std::ofstream(rig.folder.path() / "autostart") << "a file, not a folder";
  auto window = rig.open();
  box(*window, "startAtLogin")->click();
  EXPECT_FALSE(box(*window, "startAtLogin")->isChecked());
  EXPECT_EQ(window->status(), texts::LOGIN_NOT_CHANGED);
  window->link()->stop();
}

// A window on a data folder of its own (--data-folder) offers no start at
// sign-in, and says why: the one entry starts the usual data folder.
TEST(AlwaysOn, AWindowOnAChosenFolderOffersNoStartAtSignIn) {
  AlwaysOnRig rig;
  rig.services.login.reset();
  auto window = rig.open();
  QCheckBox* login = box(*window, "startAtLogin");
  EXPECT_FALSE(login->isEnabled());
  EXPECT_FALSE(login->isChecked());
  EXPECT_EQ(login->toolTip(), texts::NO_LOGIN_START_HERE);
  login->setChecked(true);  // however it is toggled, it stays off and writes nothing
  EXPECT_FALSE(login->isChecked());
  EXPECT_FALSE(fs::exists(rig.folder.path() / WINDOW_SETTINGS_FILE));
  EXPECT_FALSE(fs::exists(rig.entry().parent_path()));
  window->link()->stop();
}

TEST(AlwaysOn, ABrokenSettingsFileBringsTheDefaultsBackAndNeverTouchesTheConnection) {
  for (const char* text :
       {"not json", "[true]", R"({"notificationArea": "yes"})", R"({"notificationArea": tr)", ""}) {
    SCOPED_TRACE(text);
    AlwaysOnRig rig;
    std::ofstream(rig.folder.path() / WINDOW_SETTINGS_FILE) << text;
    const std::string record = read(rig.folder.path() / SETTINGS_FILE);
    auto window = rig.open();
    EXPECT_EQ(window->settings(), WindowSettings{});
    EXPECT_FALSE(box(*window, "notificationArea")->isChecked());
    ASSERT_TRUE(rig.cloud.wait_for("poll", 1)) << "the connection resumes all the same";
    box(*window, "notificationArea")->click();
    EXPECT_TRUE(load_window_settings(rig.folder.path()).notification_area);
    EXPECT_TRUE(window->tray()->visible());
    box(*window, "notificationArea")->click();
    EXPECT_FALSE(load_window_settings(rig.folder.path()).notification_area);
    EXPECT_FALSE(window->tray()->visible());
    EXPECT_EQ(read(rig.folder.path() / SETTINGS_FILE), record);
    window->link()->stop();
  }
}

// Closing with the notification area on hides the window; the connector
// polls on, the first close says where it went (only the first), and Quit
// from the icon's menu ends it as closing the window ends it without.
TEST(AlwaysOn, ClosingHidesTheWindowInTheNotificationAreaAndQuitEndsTheProgram) {
  AlwaysOnRig rig;
  auto window = rig.open();
  box(*window, "notificationArea")->click();
  ASSERT_NE(window->tray(), nullptr);
  EXPECT_TRUE(window->tray()->visible());
  ASSERT_TRUE(rig.cloud.wait_for("poll", 1));
  QSignalSpy ended(window.get(), &ConnectorWindow::ended);
  QSignalSpy notices(window->tray(), &TrayIcon::notified);

  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(polls_go_on(rig.cloud));
  EXPECT_EQ(ended.count(), 0);
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices[0][0].toString(), texts::TRAY_NOTICE);
  window->tray()->show_action()->trigger();
  EXPECT_TRUE(window->isVisible());
  window->close();
  EXPECT_EQ(notices.count(), 1) << "the notice comes once";
  EXPECT_TRUE(load_window_settings(rig.folder.path()).notice_given);

  auto stop = window->link()->current_stop();
  window->tray()->quit_action()->trigger();
  EXPECT_EQ(ended.count(), 1);
  EXPECT_TRUE(stop->is_set());
  EXPECT_FALSE(window->tray()->visible());
  EXPECT_FALSE(window->isVisible());
}

// Without the notification area, or where the desktop has none, closing
// ends the program as it always did: nothing may run on out of sight.
TEST(AlwaysOn, WithoutANotificationAreaClosingEndsTheProgram) {
  struct Case {
    bool chosen, there;
  };
  for (Case c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(std::to_string(c.chosen) + std::to_string(c.there));
    AlwaysOnRig rig;
    rig.tray_there = c.there;
    save_window_settings({.notification_area = c.chosen}, rig.folder.path());
    auto window = rig.open();
    EXPECT_EQ(box(*window, "notificationArea")->isEnabled(), c.there || c.chosen);
    ASSERT_TRUE(rig.cloud.wait_for("poll", 1));
    QSignalSpy ended(window.get(), &ConnectorWindow::ended);
    auto stop = window->link()->current_stop();
    window->close();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(stop->is_set());
    EXPECT_FALSE(window->isVisible());
  }
}

// The icon: the status line's sentence as its tooltip, its state from the
// connection, a notification only for what needs the user, and the menu's
// Stop / Connect following the connection.
TEST(AlwaysOn, TheIconTellsTheStateAndNotifiesOnlyWhatNeedsTheUser) {
  AlwaysOnRig rig;
  save_window_settings({.notification_area = true}, rig.folder.path());
  auto window = rig.open();
  TrayIcon* tray = window->tray();
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->status() == LINE_READY; }, 5000));
  EXPECT_EQ(tray->tool_tip(), LINE_READY);
  EXPECT_EQ(tray->state(), TrayState::connected);
  EXPECT_EQ(tray->connect_action()->text(), texts::STOP_BUTTON);

  window->close();  // out of sight: what needs the user is notified
  QSignalSpy notices(tray, &TrayIcon::notified);
  // The icon follows each line's class, as the line's sender chose it.
  struct Line {
    const char* text;
    LineClass line_class;
    bool notified;
    TrayState state;
  };
  const std::vector<Line> lines = {
      {LINE_INTERRUPTED, LineClass::reconnecting, false, TrayState::busy},
      {LINE_UPLOADED, LineClass::job, false, TrayState::busy},
      {LINE_ERROR, LineClass::trouble, false, TrayState::attention},
      {LINE_MAYBE_SENT, LineClass::job_to_check, true, TrayState::attention},
      {kobra::CERTIFICATE_CHANGED, LineClass::needs_user, true, TrayState::attention},
      {LINE_REMOVED, LineClass::needs_user, true, TrayState::attention},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.text);
    window->link()->stop();  // the agent's own lines would come between
    int before = notices.count();
    if (is_job(line.line_class)) {
      window->set_status(qtext(LINE_INTERRUPTED), LineClass::reconnecting);
      window->set_job_line(line.text, line.line_class);
    } else {
      window->set_status(line.text, line.line_class);
      EXPECT_EQ(tray->tool_tip(), line.text);
    }
    EXPECT_EQ(notices.count() - before, line.notified ? 1 : 0);
    if (line.notified) {
      EXPECT_EQ(notices.last()[0].toString(), line.text);
    }
    EXPECT_EQ(tray->state(), line.state);
  }
  // What needed the user stays on the icon until the window is looked at.
  window->set_status(qtext(LINE_INTERRUPTED), LineClass::reconnecting);
  EXPECT_EQ(tray->state(), TrayState::attention);
  window->show_window();
  tray->seen();
  window->set_status(texts::STOPPED, LineClass::note);
  EXPECT_EQ(tray->state(), TrayState::off);
  EXPECT_EQ(tray->connect_action()->text(), texts::CONNECT_BUTTON);

  // Connect from the menu starts the saved connection again.
  auto polls = rig.cloud.calls("poll").size();
  tray->connect_action()->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return rig.cloud.calls("poll").size() > polls; }, 5000));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return tray->connect_action()->text() == texts::STOP_BUTTON; }, 5000));
  tray->connect_action()->trigger();
  EXPECT_TRUE(window->link()->current_stop()->is_set());
  EXPECT_EQ(window->status(), texts::STOPPED);
}

}  // namespace
}  // namespace vx
