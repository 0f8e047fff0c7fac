// The agent with the connector's real Gateway against fake printers, a fake
// service and a fake storage, all on loopback.
#include "support.h"

#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "kobra/kobra_start.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vx::test {
namespace {

using fakes::FakeCloud;
using fakes::FakeStorage;
using fakes::sha256_hex;

// 300000 bytes holding the low byte of i * 7919. 7919 is odd, so each run of 256 bytes holds every
// byte value once, zero, CR and LF among them, and a transfer that treated the file as text would
// change it. The largest product, 299999 * 7919, still fits 32 unsigned bits.
std::string sample_file() {
  std::string bytes;
  for (unsigned i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u) & 255u);
  return bytes;
}

struct EndToEnd : ::testing::TestWithParam<std::string> {
  FakeCloud cloud{TOKEN};
  FakeStorage storage{cloud.http(), LOCAL};
  std::unique_ptr<fakes::FakePrinter> printer = fakes::make_fake_printer(GetParam());
  TempDir dir;
  Lines lines;
  const std::string body = sample_file();

  void SetUp() override {
    storage.set_content(body);
    cloud.start();
  }
  ConnectionRecord rec() {
    return record(GetParam(), cloud.origin(), printer->origin(), dir.path(), true);
  }
  Json upload(int n) {
    return upload_job(job_id(n), cloud.origin() + LOCAL + "?n=" + std::to_string(n), body.size(),
                      sha256_hex(body));
  }
  std::unique_ptr<TestAgent> agent() {
    return std::make_unique<TestAgent>(rec(), lines.sink(), dir.path(),
                                       AgentSeams{.wait = std::chrono::milliseconds(1)});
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
  std::string device() {
    return GetParam() == "octoprint"   ? "OctoPrint"
           : GetParam() == "moonraker" ? "Moonraker"
                                       : "PrusaLink";
  }
};

// A printer may list a new file a moment after answering its upload
// (PrusaLink answers the file's details with 404 for up to a fifth of a
// second): a start right after its upload asks again for a few seconds
// rather than refusing. A file that never comes is refused once that wait
// is over, and nothing is started. One upload and at most one start reach
// the printer per job.
TEST_P(EndToEnd, AStartRightAfterItsUploadWaitsForThePrinterToListTheFile) {
  struct Case {
    const char* name;
    std::chrono::milliseconds late;
    JobOutcome start;
    std::size_t started;
  };
  int n = 10;
  for (const Case& c :
       {Case{"listed late", std::chrono::milliseconds(300), JobOutcome::succeeded, 1},
        Case{"never listed", std::chrono::hours(1), JobOutcome::failed, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto printer = fakes::make_fake_printer(GetParam());
    printer->list_late(c.late);
    TestAgent a(record(GetParam(), cloud.origin(), printer->origin(), folder.path(), true),
                lines.sink(), folder.path(),
                AgentSeams{.wait = std::chrono::milliseconds(1),
                           .listing_wait = std::chrono::milliseconds(1500)});
    const int parent = ++n;
    const Outcome uploaded = a.execute(upload(parent));
    ASSERT_EQ(uploaded.status, JobOutcome::succeeded);
    ASSERT_TRUE(uploaded.path);
    const Outcome started =
        a.execute(start_job(job_id(++n), job_id(parent), *uploaded.path, sha256_hex(body)));
    EXPECT_EQ(started.status, c.start);
    EXPECT_EQ(printer->uploaded_files().size(), 1u);
    EXPECT_EQ(printer->started().size(), c.started);
    if (c.start == JobOutcome::failed) {
      EXPECT_EQ(lines.last(), kobra::FILE_NOT_IDENTIFIED);
    }
  }
}

// A Wi-Fi printer that dozed drops its first connection: the status check
// right before the upload is read-only, so it is asked again, and the
// upload goes out once the printer answers. One that stays away fails
// with nothing sent.
TEST_P(EndToEnd, ADozingPrinterIsWokenBeforeTheUpload) {
  struct Case {
    const char* name;
    int drops;
    JobOutcome outcome;
    std::size_t uploads;
  };
  int n = 30;
  for (const Case& c : {Case{"drops its first connection", 1, JobOutcome::succeeded, 1},
                        Case{"stays away", 5, JobOutcome::failed, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto printer = fakes::make_fake_printer(GetParam());
    TestAgent a(record(GetParam(), cloud.origin(), printer->origin(), folder.path(), true),
                lines.sink(), folder.path(), AgentSeams{.wait = std::chrono::milliseconds(1)});
    printer->doze(c.drops);
    EXPECT_EQ(a.execute(upload(++n)).status, c.outcome);
    EXPECT_EQ(printer->uploaded_files().size(), c.uploads);
    if (c.outcome == JobOutcome::failed) {
      EXPECT_EQ(lines.last(), LINE_NOT_SENT);
    }
  }
}

// Where the printer's answer leaves an upload or a start open, the printer
// is asked, read-only, what it holds or prints; a refusal, a busy printer
// and too little free space end "failed" with their own line. Every row
// counts the requests that changed the printer: never more than one a job.
TEST_P(EndToEnd, ThePrintersOwnWordSettlesWhatItsAnswerLeftOpen) {
  using std::chrono::milliseconds;
  const std::string kind = GetParam();
  struct Case {
    const char* name;
    std::function<void(fakes::FakePrinter&)> before_upload;
    JobOutcome uploaded;
    std::string upload_line;
    // The start of the upload that follows, when the upload succeeded.
    std::function<void(fakes::FakePrinter&)> before_start = {};
    JobOutcome started = JobOutcome::succeeded;
    std::string start_line = LINE_STARTED;
  };
  auto busy_upload = [&](fakes::FakePrinter& p) {
    if (kind == "prusalink") {
      p.override_method("PUT", "/api/v1/files/usb/" + job_id(1) + ".gcode", 409,
                        R"({"title": "Conflict"})");
    } else {
      p.set_busy(true);
    }
  };
  auto upload_fails = [&](fakes::FakePrinter& p) {
    if (kind == "octoprint") p.override_method("POST", "/api/files/local", 500);
    if (kind == "moonraker") p.override_method("POST", "/server/files/upload", 500);
    if (kind == "prusalink") {
      p.override_method("PUT", "/api/v1/files/usb/" + job_id(1) + ".gcode", 500);
    }
  };
  auto late = [](fakes::FakePrinter& p) { p.answer_late(milliseconds(2500)); };
  auto late_and_printing = [](fakes::FakePrinter& p) {
    p.answer_late(milliseconds(2500));
    p.prints_run(true);
  };
  auto nothing = [](fakes::FakePrinter&) {};
  std::vector<Case> cases = {
      {"stored, then answered after the time limit", late, JobOutcome::succeeded,
       LINE_SETTLED_UPLOADED},
      {"answered 500 with nothing stored", upload_fails, JobOutcome::failed,
       LINE_SETTLED_NOT_UPLOADED},
      {kind == "prusalink" ? "another upload in hand (409)" : "busy", busy_upload,
       JobOutcome::failed, LINE_NOT_SENT_BUSY},
      {"too little free space", [](fakes::FakePrinter& p) { p.set_free_space(1000); },
       JobOutcome::failed, LINE_NOT_SENT_NO_SPACE},
      {"start answered after the time limit, the print running", nothing, JobOutcome::succeeded,
       LINE_UPLOADED, late_and_printing, JobOutcome::succeeded, LINE_SETTLED_STARTED},
      {"start answered after the time limit, no print shows", nothing, JobOutcome::succeeded,
       LINE_UPLOADED, late, JobOutcome::unknown, LINE_MAYBE_SENT},
  };
  if (kind == "moonraker") {
    cases.push_back(
        {"rewritten as it is stored, its size stated",
         [](fakes::FakePrinter& p) { static_cast<fakes::FakeMoonraker&>(p).rewrite_uploads(true); },
         JobOutcome::succeeded, LINE_UPLOADED});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto printer = fakes::make_fake_printer(kind);
    auto changes = [&printer] {
      std::size_t n = 0;
      for (const auto& r : printer->requests()) n += r.method != "GET" ? 1 : 0;
      return n;
    };
    AgentSeams seams{.wait = milliseconds(1), .settle_wait = milliseconds(3000)};
    // Short waits, so that a late answer outlasts them.
    seams.make_gateway = [](const ConnectionRecord& r) {
      GatewayRecord checked = gateway_record(r);
      checked.answer_wait = milliseconds(1000);
      checked.upload_wait = milliseconds(1000);
      return make_gateway(std::move(checked));
    };
    TestAgent a(record(kind, cloud.origin(), printer->origin(), folder.path(), true), lines.sink(),
                folder.path(), seams);
    c.before_upload(*printer);
    const Outcome uploaded = a.execute(upload(1));
    EXPECT_EQ(uploaded.status, c.uploaded);
    EXPECT_EQ(lines.last(), c.upload_line);
    const std::size_t upload_changes = changes();
    EXPECT_LE(upload_changes, 1u);
    if (uploaded.status != JobOutcome::succeeded) {
      EXPECT_TRUE(printer->uploaded_files().empty());
      continue;
    }
    ASSERT_TRUE(uploaded.path);
    printer->answer_late(milliseconds(0));
    if (c.before_start) c.before_start(*printer);
    const Outcome started =
        a.execute(start_job(job_id(2), job_id(1), *uploaded.path, sha256_hex(body)));
    EXPECT_EQ(started.status, c.started);
    EXPECT_EQ(lines.last(), c.start_line);
    EXPECT_EQ(changes() - upload_changes, 1u);
    EXPECT_EQ(printer->started().size(), 1u);
  }
}

// The first poll brings the upload, whose result makes the callback queue the start job; the
// second poll brings that one, and the third finds both results delivered and ends the run.
TEST_P(EndToEnd, UploadThenStartReachThePrinter) {
  auto a = agent();
  cloud.add_job(upload(1));
  auto polls = std::make_shared<int>(0);
  cloud.on_call([&](const Json& call) {
    // The start job can name the printer's path once the upload's result is in.
    if (call.value("action", "") == "result" && call["jobId"] == job_id(1) &&
        call["path"].is_string()) {
      cloud.add_job(start_job(job_id(2), job_id(1), call["path"], sha256_hex(body)));
    }
    // Stopping inside the third call may cut that poll short, which does no harm here: no job is
    // left to hand out.
    if (call.value("action", "") == "poll" && ++*polls == 3) a->stop.set();
  });
  ASSERT_TRUE(run_to_end(*a));

  EXPECT_EQ(actions(), (std::vector<std::string>{"poll", "result", "poll", "result", "poll"}));
  auto polled = cloud.calls("poll").at(0);
  EXPECT_EQ(polled["status"], "ready");
  EXPECT_EQ(polled["device"], device());

  auto files = printer->uploaded_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, job_id(1) + ".gcode");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
  EXPECT_TRUE(files[0].bytes == body) << "file differs from the download";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Each kind has its own way of being told not to print after the upload: form fields for the
  // first two, a header with the structured-field value false for PrusaLink.
  if (GetParam() == "octoprint") {
    EXPECT_EQ(files[0].fields, (Fields{{"select", "false"}, {"print", "false"}}));
  } else if (GetParam() == "moonraker") {
    EXPECT_EQ(files[0].fields, (Fields{{"root", "gcodes"}, {"print", "false"}}));
  } else {
    auto it = files[0].headers.find("Print-After-Upload");
    ASSERT_NE(it, files[0].headers.end());
    EXPECT_EQ(it->second, "?0");
  }

  auto results = cloud.calls("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["jobId"], job_id(1));
  EXPECT_EQ(results[0]["status"], "succeeded");
  EXPECT_EQ(results[0]["path"], files[0].path);
  EXPECT_EQ(results[1]["jobId"], job_id(2));
  EXPECT_EQ(results[1]["status"], "succeeded");
  EXPECT_EQ(printer->started(), std::vector<std::string>{files[0].path});
}

TEST_P(EndToEnd, BusyPrinterReceivesNothing) {
  printer->set_busy(true);
  auto a = agent();
  cloud.add_job(upload(3));
  stop_at_poll(*a, 2);
  ASSERT_TRUE(run_to_end(*a));
  EXPECT_EQ(cloud.calls("poll").at(0)["status"], "busy");
  auto result = cloud.calls("result").at(0);
  EXPECT_EQ(result["status"], "failed");
  EXPECT_TRUE(result["path"].is_null());
  EXPECT_TRUE(printer->uploaded_files().empty());
  EXPECT_TRUE(printer->started().empty());
  const auto all = lines.all();
  EXPECT_NE(std::find(all.begin(), all.end(), LINE_NOT_SENT_BUSY.view()), all.end());
}

// Polls one and two each bring the same job and the third ends the run. Both results must match as
// whole texts, while the storage and the printer see one transfer.
TEST_P(EndToEnd, AJobHandedOutTwiceIsAnsweredFromTheJournal) {
  auto a = agent();
  cloud.add_job(upload(4));
  cloud.add_job(upload(4));
  stop_at_poll(*a, 3);
  ASSERT_TRUE(run_to_end(*a));
  auto results = cloud.calls("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "succeeded");
  EXPECT_EQ(results[1].dump(), results[0].dump());
  EXPECT_EQ(printer->uploaded_files().size(), 1u);
  EXPECT_EQ(storage.request_count(), 1u);
}

// The kind serves as the test name's suffix, where GoogleTest takes only letters, digits and
// underscores; a kind with a hyphen would need another name here.
INSTANTIATE_TEST_SUITE_P(Printers, EndToEnd,
                         ::testing::Values("octoprint", "moonraker", "prusalink"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vx::test
