// A printer's key without copying one, in the window: the OctoPrint key
// request with each of its ends against the fake OctoPrint, and whether a
// Moonraker needs a key at all.
#include "window/window_texts.h"
#include "window_support.h"

#include "agent/agent_texts.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "gateways/printer_keys.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLabel>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vx {
namespace {

using namespace vx::test;
using namespace std::chrono_literals;
using AppKeys = fakes::FakeOctoPrint::AppKeys;

const QString KEY = fakes::FakeOctoPrint::GRANTED_KEY;

// The window's request with the real flow, asking quickly; `limit` bounds
// the wait for a decision.
WindowServices quick_requests(std::chrono::milliseconds limit) {
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.request_key = [limit](const std::string& address, const std::function<void()>& waiting) {
    return request_app_key(address, waiting, AppKeyWait{.poll_every = 20ms, .limit = limit});
  };
  return services;
}

// Every text the window shows or hands to a screen reader.
QStringList shown_texts(QWidget& window) {
  QStringList out;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    out << w->accessibleName() << w->accessibleDescription() << w->toolTip();
    if (auto* label = qobject_cast<QLabel*>(w)) out << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) out << button->text();
    if (auto* entry = qobject_cast<QLineEdit*>(w)) out << entry->displayText();
  }
  return out;
}

struct RequestCase {
  const char* name;
  AppKeys answer;
  std::chrono::milliseconds limit;
  bool stop;         // Stop is pressed while it waits
  WindowText ended;  // the status line at its end
};

std::ostream& operator<<(std::ostream& out, const RequestCase& c) {
  return out << c.name;
}

class KeyRequest : public testing::TestWithParam<RequestCase> {};

// Asked for a key, the window says to allow the request in OctoPrint's page
// while the activity row moves, then says how it ended. Only a granted key
// reaches the key field, shown as stars, and nowhere else on the screen.
TEST_P(KeyRequest, SaysHowItEnded) {
  const RequestCase& c = GetParam();
  fakes::FakeOctoPrint printer;
  printer.set_app_keys(c.answer, 2);
  Harness h(quick_requests(c.limit));
  h.paste(code_for(code_record("octoprint")));
  h.entry("address")->setText(QString::fromStdString(printer.origin()));
  QPushButton* ask = h.button("askKey");
  ASSERT_TRUE(ask->isVisible());
  EXPECT_EQ(ask->text(), texts::ASK_KEY_BUTTON);
  ask->click();
  if (c.answer != AppKeys::absent) {
    ASSERT_TRUE(h.wait_status(texts::APP_KEY_WAITING));
    EXPECT_TRUE(child<QWidget>(*h.window, "activity")->isVisible());
    EXPECT_EQ(child<QLabel>(*h.window, "activityText")->text(), texts::ASKING_KEY);
    EXPECT_FALSE(ask->isEnabled());
  }
  if (c.stop) {
    ASSERT_TRUE(printer.wait_for_requests(3, 10s));
    h.button("stop")->click();
  }
  ASSERT_TRUE(h.wait_status(c.ended)) << h.window->status().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ask->isEnabled(); }, 5000));
  EXPECT_FALSE(child<QWidget>(*h.window, "activity")->isVisible());
  const bool granted = c.answer == AppKeys::grant;
  EXPECT_EQ(h.entry("key")->text(), granted ? KEY : QString());
  EXPECT_EQ(h.entry("key")->echoMode(), QLineEdit::Password);
  for (const QString& text : shown_texts(*h.window)) {
    EXPECT_FALSE(text.contains(KEY)) << text.toStdString();
  }
  if (c.stop) {
    const int polls = printer.app_key_polls();
    QTest::qWait(200);
    EXPECT_EQ(printer.app_key_polls(), polls) << "polled on after Stop";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, KeyRequest,
    testing::Values(
        RequestCase{"Granted", AppKeys::grant, 30s, false, texts::KEY_GRANTED},
        RequestCase{"Refused", AppKeys::refuse, 30s, false, WindowText(APP_KEY_REFUSED)},
        RequestCase{"Expired", AppKeys::pending, 300ms, false, WindowText(APP_KEY_EXPIRED)},
        RequestCase{"Stopped", AppKeys::pending, 30s, true, texts::KEY_REQUEST_STOPPED},
        RequestCase{"NoApplicationKeys", AppKeys::absent, 30s, false,
                    WindowText(APP_KEY_UNAVAILABLE)}),
    [](const auto& info) { return std::string(info.param.name); });

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The granted key pairs as a typed key does: Connect checks the printer
// with it and seals it with the connection record, which holds it nowhere
// as plain text; the developer trace never shows it either.
TEST(ConnectorWindow, TheGrantedKeyPairsAndIsSealedWithTheRecord) {
  fakes::FakeCloud cloud("");  // takes the token the pairing makes
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key(KEY.toStdString());
  printer.set_app_keys(AppKeys::grant, 1);
  // The developer trace, as it is written to standard error, into a file.
  ::setenv("VX_TRACE", "1", 1);
  const std::filesystem::path trace = std::filesystem::temp_directory_path() /
                                      ("vx-key-trace-" + std::to_string(::getpid()) + ".txt");
  std::fflush(stderr);
  const int error_stream = ::dup(2);
  const int trace_file = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(trace_file, 0);
  ::dup2(trace_file, 2);
  ::close(trace_file);
  {
    Harness h(quick_requests(30s), true);
    h.paste(code_for(code_record("octoprint", cloud.origin())));
    h.entry("address")->setText(QString::fromStdString(printer.origin()));
    h.button("askKey")->click();
    ASSERT_TRUE(h.wait_status(texts::KEY_GRANTED)) << h.window->status().toStdString();
    h.button("connect")->click();
    ASSERT_TRUE(h.wait_status(qtext(LINE_READY))) << h.window->status().toStdString();
    // The saved connection keeps that key: no new one is offered for it.
    EXPECT_FALSE(h.button("askKey")->isVisible());
    auto record = load_config(h.folder.path());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["apiKey"], KEY.toStdString());
    for (const auto& file : std::filesystem::recursive_directory_iterator(h.folder.path())) {
      if (!file.is_regular_file()) continue;
      EXPECT_EQ(file_text(file.path()).find(KEY.toStdString()), std::string::npos) << file.path();
    }
    // The printer heard the key only once the pairing checked it.
    bool keyed = false;
    for (const auto& r : printer.requests()) {
      const bool flow = r.target.rfind("/plugin/appkeys/", 0) == 0;
      if (flow) {
        EXPECT_FALSE(keyed) << "a key request after the key was used";
      }
      if (r.headers.count("X-Api-Key") > 0) {
        EXPECT_FALSE(flow);
        keyed = true;
      }
    }
    EXPECT_TRUE(keyed);
    h.button("stop")->click();
  }
  std::fflush(stderr);
  ::dup2(error_stream, 2);
  ::close(error_stream);
  ::unsetenv("VX_TRACE");
  EXPECT_EQ(file_text(trace).find(KEY.toStdString()), std::string::npos);
  std::filesystem::remove(trace);
}

// For a Moonraker the button asks, without a key, whether one is needed at
// all; the other kinds have no such button.
TEST(ConnectorWindow, AMoonrakerSaysWhetherItNeedsAKey) {
  fakes::FakeMoonraker moonraker;
  Harness h(quick_requests(30s));
  h.paste(code_for(code_record("moonraker")));
  h.entry("address")->setText(QString::fromStdString(moonraker.origin()));
  QPushButton* ask = h.button("askKey");
  EXPECT_EQ(ask->text(), texts::CHECK_KEY_BUTTON);
  EXPECT_EQ(ask->accessibleDescription(), texts::A11Y_CHECK_KEY);
  // Tab goes from the key to the button beside it.
  QWidget* next = h.entry("key")->nextInFocusChain();
  while (!(next->focusPolicy() & Qt::TabFocus) || !next->isVisibleTo(h.window.get())) {
    next = next->nextInFocusChain();
  }
  EXPECT_EQ(next, ask);
  ask->click();
  EXPECT_TRUE(h.wait_status(texts::NO_KEY_NEEDED)) << h.window->status().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ask->isEnabled(); }, 5000));
  moonraker.set_key("moonraker-key");
  ask->click();
  EXPECT_TRUE(h.wait_status(texts::KEY_NEEDED)) << h.window->status().toStdString();
  moonraker.http().stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ask->isEnabled(); }, 5000));
  ask->click();
  EXPECT_TRUE(h.wait_status(texts::KEY_CHECK_FAILED)) << h.window->status().toStdString();

  for (const char* kind : {"prusalink", "anycubic-lan", "bambu-connect"}) {
    h.paste(code_for(code_record(kind)));
    EXPECT_FALSE(ask->isVisible()) << kind;
  }
}

// An address off the home network is refused before anything is asked.
TEST(ConnectorWindow, AnAddressTheConnectorRefusesIsNotAsked) {
  std::atomic<int> asked{0};
  WindowServices services = WindowServices::real();
  services.request_key = [&](auto&&...) -> std::string {
    ++asked;
    return "";
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.entry("address")->setText("8.8.8.8");
  h.button("askKey")->click();
  QTest::qWait(50);
  EXPECT_EQ(asked, 0);
  EXPECT_NE(h.window->status(), texts::STATUS_INITIAL);
  EXPECT_TRUE(h.button("askKey")->isEnabled());
}

}  // namespace
}  // namespace vx
