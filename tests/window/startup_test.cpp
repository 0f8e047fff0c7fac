/*
 * Saves a settings record in a scratch folder, opens a real connector window on it against a fake
 * cloud, and checks what start-up makes of the record. The resume reads the record from disk, so a
 * test edits it, saves it and sets up held replies or replaced services before it opens the
 * window. Results are read from the window's status, fields and current agent, from the calls the
 * cloud logged and from the record as saved again. Stop and Connect are clicked at chosen moments
 * of the resume, which the cloud makes repeatable by holding its "pair" reply.
 */
#include "window/startup.h"
#include "window/window_texts.h"
#include "window_support.h"

#include "core/settings.h"
#include "fakes/fake_cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

namespace vx {
namespace {

using namespace vx::test;

// A saved connection to a local development service.
struct Saved {
  Saved() : cloud(std::string(64, 'd')) {
    cloud.start();
    record = code_record("prusalink", cloud.origin());
    record["url"] = "http://192.168.1.40";
    record["apiKey"] = "pw";
    record["username"] = "maker";
    // The same 64 characters the fake cloud was constructed with.
    record["token"] = std::string(64, 'd');
    record["development"] = true;
    // Deliberately not the scratch folder: a resumed agent must carry the folder the window was
    // opened on, whatever the record says.
    record["dataDir"] = "elsewhere";
  }
  // Loads only what a test has already saved; changes made to `record` or `services` after this
  // call do not reach the window through it.
  std::unique_ptr<ConnectorWindow> open(bool development) {
    auto window = std::make_unique<ConnectorWindow>(folder.path(), development, dialogs, services);
    restore_saved_connection(*window, folder.path(), development);
    return window;
  }
  // Lets the held "pair" of the resume be answered and waits until the
  // resume has saved the confirmed record, just before it would launch.
  void answer_pair() {
    // The missing secret on disk is the sign that the reply was handled, so the file is read again
    // until it is gone. A record must already be saved, as the result of the load is dereferenced.
    // A failed assertion here leaves only this helper; the calling test goes on.
    cloud.release();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !load_config(folder.path())->contains("secret"); }, 10000));
  }
  ScratchFolder folder;
  fakes::FakeCloud cloud;
  Json record;
  std::shared_ptr<AnsweredDialogs> dialogs = std::make_shared<AnsweredDialogs>();
  WindowServices services = [] {
    WindowServices s = WindowServices::real();
    s.make_agent = &quick_agent;
    return s;
  }();
};

// The polls seen once anything started has had time to poll a few times
// (agents here poll at once, then every 50 ms).
std::vector<Json> settled_polls(const fakes::FakeCloud& cloud) {
  // Waits with the event loop running, so the window's queued work still happens. 300 ms is room
  // for about six polls at 50 ms. The result holds every poll since the cloud started, so two
  // calls giving the same count mean that polling has ended.
  QTest::qWait(300);
  return cloud.calls("poll");
}

void click(ConnectorWindow& window, const char* button) {
  child<QPushButton>(window, button)->click();
}

TEST(StartUp, NoSavedRecordLeavesTheInitialWindow) {
  Saved s;
  auto window = s.open(false);
  EXPECT_EQ(window->status(), texts::STATUS_INITIAL);
  EXPECT_EQ(window->link()->current_agent(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(s.folder.path() / "settings.dat"));
}

TEST(StartUp, RecordWithoutSecretResumesWithoutPairing) {
  Saved s;
  s.record.erase("secret");
  save_config(s.record, s.folder.path());
  auto window = s.open(true);
  EXPECT_EQ(child<QLineEdit>(*window, "address")->text(), "http://192.168.1.40");
  EXPECT_EQ(child<QLineEdit>(*window, "key")->text(), "pw");
  EXPECT_EQ(child<QLineEdit>(*window, "username")->text(), "maker");
  ASSERT_TRUE(s.cloud.wait_for("poll", 1));
  // Checked only once a poll has arrived: a pairing would have come before it.
  EXPECT_TRUE(s.cloud.calls("pair").empty());
  auto agent = window->link()->current_agent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->record().data_dir, s.folder.path().string()) << "overwritten at start-up";
  window->link()->current_stop()->set();
}

// A resumed connection shows its printer: the kind's fields, and its kind
// and address in the help text; Find and Check work on that printer.
TEST(StartUp, ResumedConnectionShowsItsPrinter) {
  // The flags say which fields the kind shows and whether Check is enabled; an anycubic-lan
  // printer, for example, shows its address but neither key nor username, and can be checked.
  struct Case {
    std::string kind;
    std::string url;
    bool address, key, username, check;
    QString help;
  };
  const std::vector<Case> cases = {
      {"prusalink", "http://192.168.1.40", true, true, true, false,
       "Saved connection: PrusaLink at http://192.168.1.40. To pair another printer, paste its "
       "pairing code."},
      {"anycubic-lan", "http://192.168.1.60:18910", true, false, false, true,
       "Saved connection: Anycubic Kobra X at http://192.168.1.60:18910. To pair another "
       "printer, paste its pairing code."},
      {"bambu-connect", "", false, false, false, false,
       "Saved connection: Bambu Connect (desktop handoff). To pair another printer, paste its "
       "pairing code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Saved s;
    std::string checked;
    // Records the address it was given. `checked` is declared before the window, so it outlives
    // it.
    s.services.check = [&](const std::string& base) {
      checked = base;
      kobra::IdentityVerdict verdict;
      verdict.message = "checked";
      return verdict;
    };
    // Returns the kind it was asked for as the only address found, so the first entry of the list
    // tells which kind Find searched for: "prusalink" for the first case.
    s.services.discover = [](std::string_view, std::string_view kind, auto&&) {
      return merged_printers({}, {std::string(kind)}, kind);
    };
    s.record.erase("secret");
    s.record["kind"] = c.kind;
    s.record["url"] = c.url;
    save_config(s.record, s.folder.path());
    auto window = s.open(true);
    // Asks whether the entry's parent was hidden explicitly. isVisible() would be false for every
    // field here, because the window itself is not shown.
    auto shown = [&](const char* entry) {
      return !child<QLineEdit>(*window, entry)->parentWidget()->isHidden();
    };
    EXPECT_EQ(shown("address"), c.address);
    EXPECT_EQ(shown("key"), c.key);
    EXPECT_EQ(shown("username"), c.username);
    EXPECT_EQ(!child<QWidget>(*window, "scanRow")->isHidden(), c.address);
    EXPECT_EQ(child<QLabel>(*window, "help")->text(), c.help);
    // Stops the case on a mismatch, since click() on a disabled button does nothing and the wait
    // below would only run out.
    ASSERT_EQ(child<QPushButton>(*window, "check")->isEnabled(), c.check);
    ASSERT_TRUE(s.cloud.wait_for("poll", 1));
    click(*window, "stop");  // the agent's lines would cover the check's
    if (c.check) {
      click(*window, "check");
      EXPECT_TRUE(QTest::qWaitFor([&] { return window->status() == "checked"; }, 10000));
      // Read after the status has changed, by which time the replaced check has stored the
      // address.
      EXPECT_EQ(checked, c.url);
    }
    if (c.address) {
      s.dialogs->answers = {true};
      click(*window, "find");
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return child<QComboBox>(*window, "candidates")->itemText(0) == c.kind.c_str(); },
          10000));
    }
  }
}

TEST(StartUp, RecordWithItsSecretPairsOnceThenResumesWithoutIt) {
  Saved s;
  save_config(s.record, s.folder.path());
  auto window = s.open(true);
  ASSERT_TRUE(s.cloud.wait_for("poll", 1));
  auto pairs = s.cloud.calls("pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["secret"], std::string(64, 'a'));
  EXPECT_EQ(s.cloud.calls()[0]["action"], "pair") << "pair comes before the first poll";
  auto saved = load_config(s.folder.path());
  EXPECT_FALSE(saved->contains("secret"));
  window->link()->current_stop()->set();
}

TEST(StartUp, FailedResumeStartsNoAgent) {
  Saved s;
  // With the pairing refused, the secret must stay in the saved record and no agent may poll.
  s.cloud.fail("pair", 401);
  save_config(s.record, s.folder.path());
  auto window = s.open(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->status() == RESUME_FAILED; }, 10000));
  EXPECT_EQ(window->link()->current_agent(), nullptr);
  EXPECT_TRUE(load_config(s.folder.path())->contains("secret"));
  EXPECT_TRUE(s.cloud.calls("poll").empty());
}

TEST(StartUp, StopWinsOverTheResume) {
  // Stop is tried on both sides of the pair reply: before it, no agent may ever poll; after it,
  // the one already polling must fall silent.
  for (bool in_flight : {true, false}) {
    SCOPED_TRACE(in_flight ? "Stop while pair is in flight" : "Stop after the pair reply");
    Saved s;
    save_config(s.record, s.folder.path());
    // Held before the window opens, or the reply could arrive before Stop is clicked.
    s.cloud.hold("pair");
    auto window = s.open(true);
    ASSERT_TRUE(s.cloud.wait_for("pair", 1));
    if (in_flight) click(*window, "stop");
    // Answered even after Stop: the confirmed record is still saved without its secret, but
    // nothing may be launched from it.
    s.answer_pair();
    if (!in_flight) {
      ASSERT_TRUE(s.cloud.wait_for("poll", 1));
      click(*window, "stop");
    }
    // The first call lets a poll already under way arrive; the second must then find no more.
    auto polls = settled_polls(s.cloud);
    EXPECT_EQ(settled_polls(s.cloud).size(), polls.size()) << "still polling after Stop";
    if (in_flight) {
      EXPECT_TRUE(polls.empty());
      EXPECT_EQ(window->status(), texts::STOPPED);
    }
  }
}

TEST(StartUp, ConnectDuringTheResumeIsRefusedAndStopLeavesNothingPolling) {
  for (bool in_flight : {true, false}) {
    SCOPED_TRACE(in_flight ? "Stop while pair is in flight" : "Stop after the pair reply");
    Saved s;
    // Connect would pair a connection of its own, told apart by its id.
    Json other = s.record;
    other.erase("secret");
    // A different id from the saved record's, so a second agent would show up as a second entry in
    // `pollers`.
    other["id"] = "fedcba98-7654-3210-fedc-ba9876543210";
    std::atomic<int> pairings{0};
    // Counts only pairings made by Connect. The resume's own pairing reaches the fake cloud
    // without passing here, which is why the count can stay at 0 although the cloud saw a "pair".
    s.services.pair = [&](auto&&...) {
      ++pairings;
      return connection_record(other);
    };
    save_config(s.record, s.folder.path());
    s.cloud.hold("pair");
    auto window = s.open(true);
    ASSERT_TRUE(s.cloud.wait_for("pair", 1));
    // With a code entered, Connect asks for a new pairing; with none it would resume the saved
    // connection.
    child<QLineEdit>(*window, "code")
        ->setText(QString::fromStdString(code_for(code_record("prusalink", s.cloud.origin()))));
    click(*window, "connect");
    EXPECT_EQ(s.dialogs->informed,
              QStringList{"Already connected: Stop the connector before changing its settings."});
    if (in_flight) click(*window, "stop");
    s.answer_pair();
    if (!in_flight) {
      ASSERT_TRUE(s.cloud.wait_for("poll", 1));
      click(*window, "stop");
    }
    auto polls = settled_polls(s.cloud);
    EXPECT_EQ(settled_polls(s.cloud).size(), polls.size()) << "still polling after Stop";
    std::set<std::string> pollers;
    for (const auto& poll : polls) pollers.insert(poll["id"].get<std::string>());
    // At most one, not exactly one: when Stop comes before the reply, there are no polls and the
    // set is empty.
    EXPECT_LE(pollers.size(), 1u) << "two agents polled";
    EXPECT_EQ(polls.empty(), in_flight);
    EXPECT_EQ(pairings, 0);
  }
}

TEST(StartUp, AfterStopConnectWithoutACodeResumesTheSavedConnection) {
  Saved s;
  s.record.erase("secret");
  save_config(s.record, s.folder.path());
  auto window = s.open(true);
  ASSERT_TRUE(s.cloud.wait_for("poll", 1));
  click(*window, "stop");
  // Kept for comparison, because a ready status alone would not prove that Connect made a new
  // agent.
  auto stopped = window->link()->current_agent();
  click(*window, "connect");
  EXPECT_TRUE(s.dialogs->informed.isEmpty());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window->status() == LINE_READY && window->link()->current_agent() != stopped; },
      10000))
      << window->status().toStdString();
  EXPECT_TRUE(window->link()->connected());
  click(*window, "stop");
}

TEST(StartUp, RecordsThatDoNotLoadGiveOneSentenceAndAnEmptyWindow) {
  struct Case {
    const char* name;
    bool development;
    // Puts the bad record on disk; each case gets a fresh `Saved`, so nothing is left over from
    // the one before.
    std::function<void(Saved&)> prepare;
  };
  const std::vector<Case> cases = {
      {"too long for a code", true,
       [](Saved& s) {
         s.record["apiKey"] = std::string(3000, 'k');
         save_config(s.record, s.folder.path());
       }},
      {"development record outside development mode", false,
       [](Saved& s) { save_config(s.record, s.folder.path()); }},
      {"not an object", true, [](Saved& s) { save_config(Json::array(), s.folder.path()); }},
      {"damaged file", true,
       [](Saved& s) {
         // Opening a file for writing does not create its folder, so the folder is made first.
         std::filesystem::create_directories(s.folder.path());
         std::ofstream(s.folder.path() / "settings.dat") << "garbage";
       }},
  };
  for (const auto& c : cases) {
    Saved s;
    c.prepare(s);
    auto window = s.open(c.development);
    EXPECT_EQ(window->status(), SAVED_NOT_LOADED) << c.name;
    EXPECT_EQ(child<QLineEdit>(*window, "address")->text(), "") << c.name;
    EXPECT_EQ(window->link()->current_agent(), nullptr) << c.name;
  }
}

TEST(StartUp, DevelopmentWorksInItsOwnFolder) {
  // A subfolder of the normal one, so a settings file saved in development mode does not replace
  // the normal one.
  EXPECT_EQ(data_folder(true), DATA_DIR / "local-testing");
  EXPECT_EQ(data_folder(false), DATA_DIR);
}

}  // namespace
}  // namespace vx
