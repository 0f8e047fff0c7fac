// The poll loop against a fake service, with a scripted gateway.
#include "support.h"

#include "agent/folder_claim.h"

#include "agent/journal.h"
#include "agent/transfer.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>

namespace vx::test {
namespace {

using fakes::FakeCloud;
using std::chrono::milliseconds;

struct LoopFixture : ::testing::Test {
  FakeCloud cloud{TOKEN};
  TempDir dir;
  Lines lines;
  std::shared_ptr<ScriptedGateway::Shared> printer = std::make_shared<ScriptedGateway::Shared>();

  std::unique_ptr<TestAgent> agent(const std::string& kind = "octoprint",
                                   milliseconds wait = milliseconds(1)) {
    if (cloud.http().port() == 0) cloud.start();
    return std::make_unique<TestAgent>(record(kind, cloud.origin(), "", dir.path()), lines.sink(),
                                       dir.path(),
                                       AgentSeams{.make_gateway = scripted(printer), .wait = wait});
  }
  // Stops `a` once the n-th poll has been answered and its state line
  // logged: a stop while the poll is on its way would cut it short.
  void stop_at_poll(TestAgent& a, int n) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    cloud.on_call([polls](const Json& body) {
      if (body.value("action", "") == "poll") ++*polls;
    });
    lines.after_each([&a, polls, n] {
      if (*polls >= n) a.stop.set();
    });
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& c : cloud.calls()) out.push_back(c.value("action", ""));
    return out;
  }
};

TEST(StopFlag, SetWakesEveryWaiterAndStaysSet) {
  StopFlag flag;
  EXPECT_FALSE(flag.wait(milliseconds(0)));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    // A thread may reach its wait only after set() has run. That needs no extra synchronisation,
    // because a flag that stays set ends a late wait too; a missed wake-up would show as a join
    // that blocks for up to an hour.
    waiters.emplace_back([&] {
      if (flag.wait(std::chrono::hours(1))) ++woken;
    });
  }
  flag.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(flag.is_set());
}

// One row pairs what the scripted printer answers with the poll and the log line it must lead to.
// The device is the same for all three kinds, so it does not depend on the connection's kind, and
// it is empty when the status check fails.
struct StateCase {
  const char* name;
  std::string kind;
  std::optional<PrinterState> state;  // nullopt: the status check fails
  const char* wire;                   // what the poll says
  std::string line;
  Json device;
};

TEST_F(LoopFixture, PollReportsTheStateAndLogsItsLine) {
  const StateCase cases[] = {
      {"ready", "octoprint", PrinterState::ready, "ready", LINE_READY, "OctoPrint"},
      {"busy", "octoprint", PrinterState::busy, "busy", LINE_BUSY, "OctoPrint"},
      {"identified", "octoprint", PrinterState::identified, "identified", LINE_IDENTIFIED,
       "OctoPrint"},
      {"bambu", "bambu-connect", PrinterState::ready, "ready", LINE_BAMBU_READY, "OctoPrint"},
      {"kobra", "anycubic-lan", PrinterState::ready, "ready", LINE_READY, "OctoPrint"},
      {"unreachable", "octoprint", std::nullopt, "error", LINE_ERROR, ""},
      {"kobra unreachable", "anycubic-lan", std::nullopt, "error", LINE_ERROR_NO_KEY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer->states = {c.state.value_or(PrinterState::ready)};
    printer->status_fails = !c.state;
    // A reading is on offer just in the cases where the status check fails, yet telemetry is
    // expected to be null in every row. This shows that a reading is not sent along with a failed
    // status.
    printer->reading = !c.state ? std::optional<Json>(Json{{"nozzleC", 20}}) : std::nullopt;
    auto a = agent(c.kind);
    auto before = cloud.calls().size();
    stop_at_poll(*a, 1);
    ASSERT_TRUE(run_to_end(*a));
    auto calls = cloud.calls();
    ASSERT_EQ(calls.size(), before + 1);
    bool kobra = c.kind == "anycubic-lan";
    Json expected = Json::object();
    expected["id"] = CONNECTION;
    expected["action"] = "poll";
    expected["status"] = c.wire;
    expected["device"] = c.device;
    expected["telemetry"] = nullptr;
    expected["uploadOnly"] = kobra;
    expected["startCapability"] = kobra ? Json("kobra-pla-4-v1") : Json(nullptr);
    // Comparing the text makes the order of the members count as well as their values, so the
    // expected object is filled in the order of the wire.
    EXPECT_EQ(calls.back().dump(), expected.dump());
    EXPECT_EQ(lines.last(), c.line);
  }
  EXPECT_EQ(cloud.refused(), 0);
}

// The service's Date tells how far this computer's clock is off; beyond two
// minutes the status line says so (and what to do) in place of the state
// line, while the printer answers. The running agent keeps what it saw for
// a diagnosis.
TEST_F(LoopFixture, AClockFarOffTheServicesIsNamedWithItsSize) {
  using std::chrono::seconds;
  struct {
    const char* name;
    std::optional<seconds> service_offset;  // the service's clock against this one
    bool printer_answers;
    std::string line;
  } cases[] = {
      {"no date", std::nullopt, true, LINE_READY},
      {"within two minutes", seconds(-90), true, LINE_READY},
      {"ten minutes behind", seconds(-600), true,
       "This computer's clock is 10 minutes ahead of Vorlantix, so print requests may look "
       "expired. Set the time automatically in the date and time settings."},
      {"three hours ahead", seconds(3 * 3600), true,
       "This computer's clock is 3 hours behind Vorlantix, so print requests may look expired. "
       "Set the time automatically in the date and time settings."},
      {"the printer first", seconds(-600), false, LINE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_clock_offset(c.service_offset);
    printer->status_fails = !c.printer_answers;
    auto a = agent();
    stop_at_poll(*a, 1);
    ASSERT_TRUE(run_to_end(*a));
    EXPECT_EQ(lines.last(), c.line);
    AgentHealth health = a->health();
    EXPECT_EQ(health.service, AgentHealth::Service::answered);
    EXPECT_EQ(health.skew.has_value(), c.service_offset.has_value());
    if (c.service_offset && health.skew) {
      EXPECT_NEAR(static_cast<double>(health.skew->count()),
                  -1000.0 * static_cast<double>(c.service_offset->count()), 3000.0);
    }
    ASSERT_TRUE(health.printer);
    EXPECT_EQ(health.printer->outcome,
              c.printer_answers ? StatusOutcome::ready : StatusOutcome::unreachable);
  }
}

TEST_F(LoopFixture, TelemetryIsSentAndShownAfterTheStateLine) {
  // The null jobState must reach the service unchanged, while the line shows "status received" in
  // its place and a dash for the bed, which the reading lacks.
  printer->reading = Json{{"nozzleC", 210.5}, {"jobState", nullptr}};
  auto a = agent("anycubic-lan");
  stop_at_poll(*a, 1);
  ASSERT_TRUE(run_to_end(*a));
  EXPECT_EQ(cloud.calls("poll").at(0)["telemetry"], *printer->reading);
  auto all = lines.all();
  // The stop flag is already set when the first of these lines is logged, so the telemetry line
  // must still follow within the same round.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], LINE_READY);
  EXPECT_EQ(all[1], "Connected · Kobra X beta · status received · Nozzle 210.5 °C · Bed — °C");
}

TEST(TelemetryLine, WritesNumbersAsTheReadingHoldsThem) {
  // The number's JSON type decides its text: the floating-point 25.0 keeps its decimal and the
  // integer 25 gets none. A missing temperature becomes a dash, not a zero.
  struct {
    Json reading;
    std::string line;
  } cases[] = {
      {Json{{"nozzleC", 210.5}},
       "Connected · Kobra X beta · status received · Nozzle 210.5 °C · Bed — °C"},
      {Json{{"jobState", "printing"}, {"nozzleC", 25.0}, {"bedC", 25}},
       "Connected · Kobra X beta · printing · Nozzle 25.0 °C · Bed 25 °C"},
      {Json{{"bedC", 0.1}},
       "Connected · Kobra X beta · status received · Nozzle — °C · Bed 0.1 °C"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry_line(c.reading), c.line);
}

TEST_F(LoopFixture, NoJobMeansTheLongWaitAndStopEndsItAtOnce) {
  // A missing, null, empty or false job all mean that there is nothing to do. Other malformed
  // jobs, such as the number 5, are treated as a failed reply in
  // FailuresLogTheirLineAndTheLoopGoesOn.
  for (const char* body : {R"({})", R"({"job": null})", R"({"job": {}})", R"({"job": false})"}) {
    SCOPED_TRACE(body);
    cloud.set_poll_body(body);
    auto a = agent("octoprint", std::chrono::hours(1));
    auto before = cloud.calls().size();
    // The stop has to come from another thread, as this one is held in run_to_end. With a wait of
    // one hour and a limit of 20 seconds, the run can pass only if the stop cuts the wait short.
    std::thread stopper([&] {
      cloud.wait_until([&](const std::vector<Json>& calls) { return calls.size() > before; });
      a->stop.set();
    });
    EXPECT_TRUE(run_to_end(*a, std::chrono::seconds(20)));
    stopper.join();
    EXPECT_EQ(cloud.calls().size(), before + 1);  // no second poll before the wait ended
  }
}

TEST_F(LoopFixture, AfterAJobTheResultGoesFirstAndAFailedDeliveryIsRepeated) {
  // An unsupported kind fails without download or printer request.
  Json job = {
      {"id", job_id(1)}, {"kind", "print"}, {"sha256", std::string(64, '0')}, {"expires", FUTURE}};
  cloud.add_job(job);
  cloud.fail("result", 503);
  auto a = agent();
  stop_at_poll(*a, 2);
  ASSERT_TRUE(run_to_end(*a));
  // The first result meets the 503 and is sent again before the loop asks for more work; the
  // second poll then ends the run.
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "result", "result", "poll"}));
  Json result = {{"id", CONNECTION},
                 {"action", "result"},
                 {"jobId", job_id(1)},
                 {"status", "failed"},
                 {"path", nullptr}};
  auto results = cloud.calls("result");
  EXPECT_EQ(results.at(0).dump(), result.dump());
  EXPECT_EQ(results.at(1).dump(), result.dump());
  // One status check belongs to each of the two polls.
  EXPECT_EQ(printer->status_calls, 2u);  // none between the failed and the repeated result
}

TEST_F(LoopFixture, Unauthorized401EndsTheLoopWithTheStopFlagClear) {
  for (const char* action : {"poll", "result"}) {
    SCOPED_TRACE(action);
    if (std::string(action) == "result") {
      // The unsupported kind gives a result without any download, so the loop soon reaches the
      // call that is refused.
      cloud.add_job({{"id", job_id(2)}, {"kind", "print"}, {"sha256", "x"}, {"expires", FUTURE}});
    }
    cloud.fail(action, 401);
    auto a = agent();
    EXPECT_TRUE(run_to_end(*a));
    // No stop condition is installed here, so the loop must end by itself. The clear flag tells
    // this ending apart from a requested stop.
    EXPECT_FALSE(a->stop.is_set());
    EXPECT_EQ(lines.last(), LINE_REMOVED);
    EXPECT_EQ(lines.classes().back(), LineClass::needs_user) << "the user must pair again";
  }
}

TEST_F(LoopFixture, FailuresLogTheirLineAndTheLoopGoesOn) {
  struct {
    const char* name;
    std::function<void()> script;
    std::string line;
  } cases[] = {
      {"service 503", [&] { cloud.fail("poll", 503); }, LINE_UNAVAILABLE},
      {"reply not an object", [&] { cloud.set_poll_body("[1]"); }, LINE_INTERRUPTED},
      {"job not an object", [&] { cloud.set_poll_body(R"({"job": 5})"); }, LINE_INTERRUPTED},
      {"job without id", [&] { cloud.set_poll_body(R"({"job": {"kind": "upload"}})"); },
       LINE_INTERRUPTED},
      {"reply not JSON", [&] { cloud.set_poll_body("<html>"); }, LINE_INTERRUPTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto a = agent();
    // Several rows expect the same line, so the search starts after the lines of earlier rows;
    // otherwise an old one could satisfy a later case.
    auto seen = lines.all().size();
    // Stop as the second poll arrives: the loop waited and tried again.
    stop_at_poll(*a, 2);
    EXPECT_TRUE(run_to_end(*a));
    auto all = lines.all();
    auto line = std::find(all.begin() + static_cast<long>(seen), all.end(), c.line);
    ASSERT_NE(line, all.end());
    // Texts and classes are logged in step, so the position of the line found also gives its
    // class.
    EXPECT_EQ(lines.classes()[static_cast<std::size_t>(line - all.begin())],
              LineClass::reconnecting)
        << "the connector tries again by itself";
    cloud.set_poll_body("");
  }
}

TEST_F(LoopFixture, StopDuringAJobEndsTheLoopWithoutSendingItsResult) {
  fakes::FakeStorage storage(cloud.http(), "/api/printer-connections/local-file");
  storage.set_content("0123456789");
  storage.stall_after(4);
  auto a = agent();
  cloud.add_job(upload_job(job_id(3), cloud.origin() + "/api/printer-connections/local-file?f=1",
                           10, fakes::sha256_hex("0123456789")));
  std::thread stopper([&] {
    storage.wait_stalled();
    a->stop.set();
    storage.release();
  });
  EXPECT_TRUE(run_to_end(*a));
  stopper.join();
  EXPECT_EQ(actions(), std::vector<std::string>{"poll"});
  EXPECT_EQ(lines.last(), LINE_NOT_SENT_STOPPED);
  EXPECT_TRUE(printer->uploads.empty());

  // The outcome waited in the journal: the next agent of the connection
  // sends it first, though the service does not hand the job out again. An
  // outcome of another connection in the same journal stays where it is.
  {
    Journal journal(a->journal_file());
    journal.record({.id = job_id(4),
                    .connection = "c0ffee00-0000-4000-8000-000000000002",
                    .kind = "upload",
                    .hash = "h",
                    .recorded_ms = 0,
                    .bytes = {}});
    journal.write_outcome(job_id(4), JobOutcome::failed, std::nullopt);
  }
  auto next = agent();
  stop_at_poll(*next, 2);
  EXPECT_TRUE(run_to_end(*next));
  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "result", "poll", "poll"}));
  auto result = cloud.calls("result").at(0);
  EXPECT_EQ(result["jobId"], job_id(3));
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(Journal(a->journal_file()).unreported(CONNECTION).size(), 0u);
}

// An outcome an earlier run left "unknown" (it crashed while the printer
// had the request) is said on the job line when this run reports it, as
// any job's outcome is, and only once though the report is repeated.
TEST_F(LoopFixture, AnUnknownOutcomeOfAnEarlierRunIsSaidOnTheJobLine) {
  {
    auto first = agent();
    Journal journal(first->journal_file());
    journal.record({.id = job_id(8),
                    .connection = CONNECTION,
                    .kind = "upload",
                    .hash = "h",
                    .recorded_ms = 0,
                    .bytes = {}});
    journal.write_outcome(job_id(8), JobOutcome::unknown, std::nullopt);
  }
  cloud.fail("result", 503);  // the first report is refused, the next one goes
  auto a = agent();
  stop_at_poll(*a, 3);
  EXPECT_TRUE(run_to_end(*a));
  const auto all = lines.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), LINE_MAYBE_SENT.view()), 1);
  EXPECT_EQ(cloud.calls("result").at(0)["status"], "unknown");
}

// What a crash left in the transfer folder goes when the data folder is
// claimed, before any agent runs; a second claim in the meantime is refused
// and leaves the first one's files alone.
TEST_F(LoopFixture, TransferFilesLiveInTheDataFolderAndLeftoversGoWhenItIsClaimed) {
  fakes::FakeStorage storage(cloud.http(), "/api/printer-connections/local-file");
  storage.set_content("0123456789");
  const auto transfers = dir.path() / TRANSFERS_FOLDER;
  // A crash leaves a transfer folder of the connector's own naming; what
  // else is there is not the connector's to remove.
  const auto crashed = transfers / "0123456789abcdef";
  std::filesystem::create_directories(crashed);
  std::ofstream(crashed / "job.gcode") << "G28";
  std::filesystem::create_directories(transfers / "not-the-connectors");
  ConnectorClaim claim(dir.path());
  ASSERT_FALSE(claim.refused());
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_TRUE(std::filesystem::exists(transfers / "not-the-connectors"));
  std::filesystem::create_directories(transfers / "fedcba9876543210");
  EXPECT_TRUE(ConnectorClaim(dir.path()).refused());
  EXPECT_TRUE(std::filesystem::exists(transfers / "fedcba9876543210"));
  std::filesystem::remove(transfers / "fedcba9876543210");
  auto a = agent();
  cloud.add_job(upload_job(job_id(5), cloud.origin() + "/api/printer-connections/local-file?f=1",
                           10, fakes::sha256_hex("0123456789")));
  stop_at_poll(*a, 2);
  EXPECT_TRUE(run_to_end(*a));
  ASSERT_EQ(printer->uploads.size(), 1u);
  EXPECT_EQ(printer->last_file.parent_path().parent_path(), transfers);
  EXPECT_FALSE(std::filesystem::exists(printer->last_file.parent_path()));
}

// The journal's storage fails: the window hears about the computer's storage,
// nothing is downloaded, and no empty journal is left behind.
TEST_F(LoopFixture, JournalStorageFailuresSaySo) {
  struct {
    const char* name;
    std::function<std::function<void()>(const std::filesystem::path&)> fail;  // returns the undo
    const char* line;                                                         // what the user reads
  } cases[] = {
#ifndef _WIN32
      {"disk full",
       [](const std::filesystem::path&) -> std::function<void()> {
         // No file may grow: SQLite cannot write the new journal's first page.
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         rlimit none = old;
         none.rlim_cur = 0;
         std::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &none);
         return [old] { ::setrlimit(RLIMIT_FSIZE, &old); };
       },
       LINE_STORAGE},
#endif
      {"lock held past the wait",
       [](const std::filesystem::path& file) -> std::function<void()> {
         { Journal made(file); }
         sqlite3* holder = nullptr;
         sqlite3_open(file.string().c_str(), &holder);
         sqlite3_exec(holder, "begin exclusive", nullptr, nullptr, nullptr);
         return [holder] { sqlite3_close(holder); };  // closing rolls back
       },
       JOURNAL_LOCKED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    Lines seen;
    const auto file = folder.path() / JOURNAL_FILE;
    if (cloud.http().port() == 0) cloud.start();
    // The loop goes on waiting for the storage; the test ends it at the line.
    TestAgent* self = nullptr;
    auto sink = [&seen, &self, &c](const StatusLine& line) {
      seen.sink()(line);
      if (line.text == c.line) self->stop.set();
    };
    TestAgent a(record("octoprint", cloud.origin(), "", folder.path()), sink, folder.path(),
                AgentSeams{.make_gateway = scripted(printer), .wait = milliseconds(1)});
    self = &a;
    cloud.add_job(upload_job(job_id(6), cloud.origin() + "/nowhere", 10, std::string(64, '0')));
    auto undo = c.fail(file);
    EXPECT_TRUE(run_to_end(a));
    undo();
    auto all = seen.all();
    EXPECT_NE(std::find(all.begin(), all.end(), c.line), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), LINE_INTERRUPTED), all.end());
    std::error_code ignored;
    EXPECT_NE(std::filesystem::file_size(file, ignored), 0u);  // absent, or a real journal
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
    EXPECT_TRUE(printer->uploads.empty());
  }
}

// A service that repeats itself: the same job at every poll (already
// expired, or one the journal already answered), a new expired job at every
// poll, and one with a half-megabyte id. The loop backs off toward the poll
// wait instead of polling (and checking the printer) at full speed, each
// line is said once, and the journal does not grow by the service's whim.
TEST_F(LoopFixture, AServiceThatRepeatsItselfBacksOffAndCannotGrowTheJournal) {
  struct Case {
    const char* name;
    std::function<Json(int poll)> job;
  } cases[] = {
      {"the same expired job",
       [](int) {
         Json j = upload_job(job_id(40),
                             "https://x.supabase.co/storage/v1/object/sign/printer-transfers/a", 10,
                             std::string(64, '0'));
         j["expires"] = PAST;
         return j;
       }},
      {"a new expired job each time",
       [](int poll) {
         Json j = upload_job(job_id(100 + poll),
                             "https://x.supabase.co/storage/v1/object/sign/printer-transfers/a", 10,
                             std::string(64, '0'));
         j["expires"] = PAST;
         return j;
       }},
      {"an id of half a megabyte",
       [](int) {
         return upload_job(std::string(500000, 'a'),
                           "https://x.supabase.co/storage/v1/object/sign/printer-transfers/a", 10,
                           std::string(64, '0'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    Lines seen;
    if (cloud.http().port() == 0) cloud.start();
    std::atomic<int> polls{0};
    cloud.on_call([&](const Json& call) {
      if (call.value("action", "") == "poll") cloud.add_job(c.job(++polls));
    });
    auto shared = std::make_shared<ScriptedGateway::Shared>();
    // The least pause 10 ms, the poll wait 160 ms: without a back-off the
    // loop would poll as fast as the service answers.
    TestAgent a(record("octoprint", cloud.origin(), "", folder.path()), seen.sink(), folder.path(),
                AgentSeams{.make_gateway = scripted(shared),
                           .wait = milliseconds(160),
                           .job_pause = milliseconds(10)});
    std::thread stopper([&a] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      a.stop.set();
    });
    EXPECT_TRUE(run_to_end(a));
    stopper.join();
    // 10 + 20 + 40 + 80 ms, then 160 ms a poll: about ten in the second.
    EXPECT_LE(polls.load(), 20);
    EXPECT_LE(shared->status_calls, 20u);
    EXPECT_TRUE(shared->uploads.empty());
    const auto all = seen.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), LINE_NOT_SENT), 1)
        << ::testing::PrintToString(all);
    // None at all for the id too long to record.
    const auto journal = folder.path() / JOURNAL_FILE;
    EXPECT_LT(std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0,
              64u * 1024);
    cloud.on_call({});
  }
}

// The journal keeps what a later job may need and drops the rest: every job
// of the last day, the last ones the user can read, the open and unreported
// ones, and the succeeded uploads a start may still name.
TEST(JournalPrune, KeepsWhatALaterJobMayNeedAndDropsTheRest) {
  TempDir dir;
  Journal journal(dir.path() / JOURNAL_FILE);
  const std::int64_t now = 100LL * 24 * 3600 * 1000;
  const std::int64_t day = 24LL * 3600 * 1000;
  auto add = [&](int n, const char* kind, std::int64_t at, std::optional<JobOutcome> outcome,
                 bool reported) {
    journal.record({.id = job_id(n),
                    .connection = CONNECTION,
                    .kind = kind,
                    .hash = "h",
                    .recorded_ms = at,
                    .bytes = {}});
    if (outcome) journal.write_outcome(job_id(n), *outcome, std::string("f.gcode"));
    if (reported) journal.mark_reported(job_id(n));
  };
  add(1, "upload", now - 40 * day, JobOutcome::failed, true);     // old and done: goes
  add(2, "upload", now - 10 * day, JobOutcome::succeeded, true);  // a start may name it
  add(3, "upload", now - 40 * day, JobOutcome::succeeded, true);  // too old to start: goes
  add(4, "start", now - 3 * day, JobOutcome::unknown, false);     // unreported
  add(5, "start", now - 3 * day, std::nullopt, false);            // open
  add(6, "start", now - 2 * day, JobOutcome::failed, true);       // old and done: goes
  // With job 99, the last RECENT_JOBS_SHOWN.
  for (int n = 10; n < 10 + RECENT_JOBS_SHOWN - 1; ++n) {
    add(n, "start", now - 2 * day, JobOutcome::failed, true);
  }
  add(99, "start", now - 1000, JobOutcome::failed, true);  // of the last day
  journal.reserve_kobra_start(job_id(3));

  EXPECT_EQ(journal.prune(now), 3);
  for (int n : {1, 3, 6}) EXPECT_FALSE(journal.find(job_id(n))) << n;
  for (int n : {2, 4, 5, 10, 99}) EXPECT_TRUE(journal.find(job_id(n))) << n;
  EXPECT_TRUE(journal.find_upload(job_id(2), CONNECTION, "h"));
  EXPECT_EQ(journal.unreported(CONNECTION).size(), 1u);
  EXPECT_EQ(journal.recent(RECENT_JOBS_SHOWN + 10).size(), 4u + RECENT_JOBS_SHOWN - 1);
  // The start reservation of an upload that went, went with it.
  EXPECT_NO_THROW(journal.reserve_kobra_start(job_id(3)));
}

}  // namespace
}  // namespace vx::test
