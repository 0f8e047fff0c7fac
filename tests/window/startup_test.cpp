#include "window/startup.h"
#include "window/window_texts.h"
#include "window_support.h"

#include "core/settings.h"
#include "fakes/fake_cloud.h"

#include <gtest/gtest.h>

#include <fstream>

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
    record["token"] = std::string(64, 'd');
    record["development"] = true;
    record["dataDir"] = "elsewhere";
  }
  std::unique_ptr<ConnectorWindow> open(bool development) {
    WindowServices services = WindowServices::real();
    services.make_agent = &quick_agent;
    auto window = std::make_unique<ConnectorWindow>(folder.path(), development,
                                                    std::make_shared<AnsweredDialogs>(), services);
    restore_saved_connection(*window, folder.path(), development);
    return window;
  }
  ScratchFolder folder;
  fakes::FakeCloud cloud;
  Json record;
};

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
  EXPECT_TRUE(s.cloud.calls("pair").empty());
  auto agent = window->link()->current_agent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->config["dataDir"], s.folder.path().string()) << "overwritten at start-up";
  agent->stop.set();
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
  window->link()->current_agent()->stop.set();
}

TEST(StartUp, FailedResumeStartsNoAgent) {
  Saved s;
  s.cloud.fail("pair", 401);
  save_config(s.record, s.folder.path());
  auto window = s.open(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->status() == texts::RESUME_FAILED; }, 10000));
  EXPECT_EQ(window->link()->current_agent(), nullptr);
  EXPECT_TRUE(load_config(s.folder.path())->contains("secret"));
  EXPECT_TRUE(s.cloud.calls("poll").empty());
}

TEST(StartUp, RecordsThatDoNotLoadGiveOneSentenceAndAnEmptyWindow) {
  struct Case {
    const char* name;
    bool development;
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
         std::filesystem::create_directories(s.folder.path());
         std::ofstream(s.folder.path() / "settings.dat") << "garbage";
       }},
  };
  for (const auto& c : cases) {
    Saved s;
    c.prepare(s);
    auto window = s.open(c.development);
    EXPECT_EQ(window->status(), texts::SAVED_NOT_LOADED) << c.name;
    EXPECT_EQ(child<QLineEdit>(*window, "address")->text(), "") << c.name;
    EXPECT_EQ(window->link()->current_agent(), nullptr) << c.name;
  }
}

TEST(StartUp, DevelopmentWorksInItsOwnFolder) {
  EXPECT_EQ(data_folder(true), DATA_DIR / "local-testing");
  EXPECT_EQ(data_folder(false), DATA_DIR);
}

}  // namespace
}  // namespace vx
