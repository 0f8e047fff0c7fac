// The headless connector as its own process: started on a saved connection
// to the fake service and a fake OctoPrint on loopback (development mode).
#include "headless/headless.h"
#include "agent/agent.h"
#include "agent/saved_connection.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vx {
namespace {

using test::Home;
using test::Program;
namespace fs = std::filesystem;
const std::string TOKEN(64, 'e');
const std::string LOCAL_FILE = "/api/printer-connections/local-file";
const std::string BODY = "G28\nG1 X10 Y10\n";

Json saved_record(const std::string& service, const std::string& printer) {
  return test::saved_record(service, printer, TOKEN);
}

// Reports, carries out the upload it is handed, and on SIGTERM stops at once
// (it does not wait out the 15 s between polls) with status 0.
TEST(Headless, RunsTheSavedConnectionAndStopsOnSigterm) {
  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
  storage.set_content(BODY);
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("k");
  cloud.add_job({{"id", "00000000-0000-4000-8000-000000000001"},
                 {"kind", "upload"},
                 {"sha256", fakes::sha256_hex(BODY)},
                 {"expires", "2999-01-01T00:00:00Z"},
                 {"downloadUrl", cloud.origin() + LOCAL_FILE + "?f=1"},
                 {"bytes", BODY.size()}});
  Home home;
  home.save(saved_record(cloud.origin(), printer.origin()));

  Program program(home, {"--headless", "--development"});
  ASSERT_GT(program.pid, 0);
  ASSERT_TRUE(cloud.wait_for("result", 1));
  ASSERT_TRUE(cloud.wait_for("poll", 2));
  // Stopped once the second poll's line is out: a stop while that poll is on
  // its way would cut it short.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::string text = program.out();
       std::count(text.begin(), text.end(), '\n') < 3 && std::chrono::steady_clock::now() < until;
       text = program.out()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(5)), HEADLESS_STOPPED);

  ASSERT_EQ(printer.uploaded_files().size(), 1u);
  std::string out = program.out();
  // One line per change, each after its time; the repeated ready line of
  // the second poll is not written again.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  EXPECT_EQ(lines, (std::vector<std::string>{LINE_READY, LINE_UPLOADED, LINE_READY})) << out;
  EXPECT_EQ(out.find("\x1b"), std::string::npos) << "no colour codes";
  EXPECT_EQ(program.err(), "");
}

TEST(Headless, EachWayItCannotRunHasItsStatusAndSentence) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  cloud.fail("poll", 401);
  struct Case {
    const char* name;
    std::function<void(Home&)> seed;
    int status;
    std::string err;
  } cases[] = {
      {"nothing saved", [](Home&) {}, HEADLESS_NO_CONNECTION,
       std::string(NO_SAVED_CONNECTION) + "\n"},
      {"settings that do not open",
       [](Home& h) {
         fs::create_directories(h.data());
         std::ofstream(h.data() / SETTINGS_FILE) << "not sealed";
       },
       HEADLESS_UNREADABLE, std::string(SAVED_NOT_LOADED) + "\n"},
      {"connection removed",
       [&](Home& h) { h.save(saved_record(cloud.origin(), "http://127.0.0.1:9")); },
       HEADLESS_REMOVED, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.seed(home);
    Program program(home, {"--headless", "--development"});
    EXPECT_EQ(program.wait(), c.status);
    EXPECT_EQ(program.err(), c.err);
    if (c.status == HEADLESS_REMOVED) {
      EXPECT_NE(program.out().find(LINE_REMOVED.view()), std::string::npos) << program.out();
    }
  }
}

TEST(Headless, TimestampsAreLocalTimeToTheSecond) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(timestamped(WallTime(std::chrono::milliseconds(1'765'800'000'123)), "x"),
            "2025-12-15 12:00:00 x");
}

}  // namespace
}  // namespace vx
