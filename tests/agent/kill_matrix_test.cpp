// The agent as its own process, killed with SIGKILL at every step of a job
// and then started again: the printer sees each request at most once, and
// every outcome that was recorded reaches the service.
#include "support.h"

#include "agent/journal.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>

namespace vx::test {
namespace {

using fakes::FakeCloud;
using fakes::FakeStorage;
using fakes::Recorded;
using fakes::sha256_hex;

// Where the first process dies.
enum class At {
  journal,           // right before the N-th run of a named journal step
  download_request,  // as the download request reaches the storage
  download_stalled,  // halfway through the download
  after_download,    // as the first printer request after the download arrives
  printer_request,   // as the job's own request reaches the printer
};

struct KillCase {
  const char* name;
  bool upload;  // an upload job, else a start of an earlier upload
  At at;
  const char* step;  // for At::journal: the journal step's name
  int nth;
  // The status the service finally receives; nullptr: what the printer
  // shows says it, since the kill may come before or after the printer took
  // the request: an upload "succeeded" when the whole file reached it, else
  // "failed"; a start "succeeded" when it prints, else "unknown".
  const char* reported;
  std::size_t printer_sees;  // the job's requests that reached the printer
  bool handed_out_again;     // the service hands the job out again after the kill
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string PARENT_PATH = job_id(700) + ".gcode";

struct KillMatrix : ::testing::TestWithParam<KillCase> {
  TempDir dir;
  FakeCloud cloud{TOKEN};
  FakeStorage storage{cloud.http(), LOCAL};
  std::unique_ptr<fakes::FakePrinter> printer = fakes::make_fake_printer("octoprint");
  const std::filesystem::path data = dir.path() / "data";
  std::string body;
  std::atomic<pid_t> victim{0};
  std::atomic<bool> downloading{false};

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);  // the sealing key
    for (unsigned i = 0; i < 300000; ++i) body += static_cast<char>((i * 7919u) & 255u);
    storage.set_content(body);
    const At at = GetParam().at;
    cloud.http().on_arrival([this, at](const Recorded& r) {
      if (r.path != LOCAL) return;
      downloading = true;
      if (at == At::download_request) kill_victim();
    });
    printer->http().on_arrival([this, at](const Recorded& r) {
      if ((at == At::after_download && downloading) ||
          (at == At::printer_request && is_job_request(r))) {
        kill_victim();
      }
    });
    if (at == At::download_stalled) storage.stall_after(body.size() / 2);
    // A start shows in the printer's job state, so that the next run can
    // ask the printer what became of a start it left open.
    printer->prints_run(true);
    cloud.start();
    save_config(stored_record("octoprint", cloud.origin(), printer->origin(), data, true), data);
  }

  void kill_victim() {
    pid_t pid = victim.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }

  bool is_job_request(const Recorded& r) const {
    if (r.method != "POST") return false;
    return GetParam().upload ? r.path == "/api/files/local"
                             : r.path == "/api/files/local/" + PARENT_PATH;
  }

  std::size_t job_requests() const {
    std::size_t n = 0;
    for (const auto& r : printer->http().requests()) n += is_job_request(r) ? 1 : 0;
    return n;
  }

  Json job() const {
    if (GetParam().upload) {
      return upload_job(job_id(701), cloud.origin() + LOCAL + "?n=701", body.size(),
                        sha256_hex(body));
    }
    return start_job(job_id(702), job_id(700), PARENT_PATH, sha256_hex(body));
  }

  // The upload that a start job names, as an earlier run left it.
  void seed_parent() {
    Journal journal(data / JOURNAL_FILE);
    journal.record({.id = job_id(700),
                    .connection = CONNECTION,
                    .kind = "upload",
                    .hash = sha256_hex(body),
                    .recorded_ms = 0,
                    .bytes = static_cast<std::int64_t>(body.size())});
    journal.write_outcome(job_id(700), JobOutcome::succeeded, PARENT_PATH);
    journal.mark_reported(job_id(700));
    printer->add_file(PARENT_PATH, body);
  }

  std::vector<Json> results_for(const std::string& id) const {
    return results_in(cloud.calls(), id);
  }
  static std::vector<Json> results_in(const std::vector<Json>& calls, const std::string& id) {
    std::vector<Json> out;
    for (const auto& r : calls) {
      if (r.value("action", "") == "result" && r.value("jobId", "") == id) out.push_back(r);
    }
    return out;
  }
};

TEST_P(KillMatrix, NoRequestTwiceAndNoRecordedOutcomeLost) {
  const KillCase& c = GetParam();
  if (!c.upload) seed_parent();
  const Json the_job = job();
  const std::string id = the_job["id"];
  std::atomic<bool> again{false};
  cloud.on_call([&](const Json& call) {
    if (again && call.value("action", "") == "poll" && results_for(id).empty()) {
      cloud.add_job(the_job);
    }
  });
  cloud.add_job(the_job);

  if (c.at == At::journal) {
    ::setenv("VX_DRIVER_KILL_BEFORE", c.step, 1);
    ::setenv("VX_DRIVER_KILL_NTH", std::to_string(c.nth).c_str(), 1);
  }
  pid_t first = spawn_driver(data);
  ::unsetenv("VX_DRIVER_KILL_BEFORE");
  ::unsetenv("VX_DRIVER_KILL_NTH");
  ASSERT_GT(first, 0);
  victim = first;
  if (c.at == At::download_stalled && storage.wait_stalled()) kill_victim();
  int status = 0;
  ::waitpid(first, &status, 0);
  storage.release();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the first run was not killed";
  EXPECT_TRUE(results_for(id).empty());

  again = c.handed_out_again;
  pid_t second = spawn_driver(data);
  ASSERT_GT(second, 0);
  // Reported, and a poll after it: the outcome's answer has reached the
  // agent (it polls only once its outcomes are through), so that the stop
  // below cannot cut the report short on a slow machine.
  bool reported = cloud.wait_until([&](const std::vector<Json>& calls) {
    bool result = false;
    for (const Json& call : calls) {
      const std::string action = call.value("action", "");
      if (action == "result" && call.value("jobId", "") == id) result = true;
      if (result && action == "poll") return true;
    }
    return false;
  });
  ::kill(second, SIGTERM);
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(reported) << "no outcome reached the service";

  auto results = results_for(id);
  std::string expected = c.reported ? c.reported : "";
  if (!c.reported && c.upload) {
    expected = printer->file(job_id(701) + ".gcode") == body ? "succeeded" : "failed";
  } else if (!c.reported) {
    expected = printer->started().empty() ? "unknown" : "succeeded";
  }
  EXPECT_EQ(results.at(0)["status"], expected);
  EXPECT_EQ(job_requests(), c.printer_sees);
  if (c.upload) {
    EXPECT_LE(printer->uploaded_files().size(), 1u);
    EXPECT_EQ(storage.request_count(), 1u);  // downloaded once, by whichever run sent it
  } else {
    EXPECT_LE(printer->started().size(), 1u);
  }
  // Nothing is left to report and no transfer file outlived its job.
  Journal journal(data / JOURNAL_FILE);
  EXPECT_TRUE(journal.unreported(CONNECTION).empty());
  EXPECT_EQ(wire_name(journal.find(id)->status), expected);
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(data / "transfers", ignored) ||
              !std::filesystem::exists(data / "transfers"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KillMatrix,
    // A job the first run left mid-way is settled by the second run's start:
    // "failed" when nothing had begun to go to the printer, else what the
    // printer shows when asked, and the service hears it without handing
    // the job out again.
    ::testing::Values(
        KillCase{"upload_before_the_row", true, At::journal, "insert_job", 1, "succeeded", 1, true},
        KillCase{"upload_after_the_row", true, At::download_request, nullptr, 0, "failed", 0,
                 false},
        KillCase{"upload_during_download", true, At::download_stalled, nullptr, 0, "failed", 0,
                 false},
        KillCase{"upload_after_verification", true, At::after_download, nullptr, 0, "failed", 0,
                 false},
        KillCase{"upload_as_sending_is_marked", true, At::journal, "mark_sending", 1, "failed", 0,
                 false},
        KillCase{"upload_during_the_printer_request", true, At::printer_request, nullptr, 0,
                 nullptr, 1, false},
        // The printer lists the whole file: asked at the next start, it
        // settles the job.
        KillCase{"upload_after_the_printer_answered", true, At::journal, "begin_outcome", 1,
                 "succeeded", 1, false},
        KillCase{"upload_after_the_outcome_was_written", true, At::journal, "read_unreported", 1,
                 "succeeded", 1, false},
        KillCase{"start_before_the_row", false, At::journal, "insert_job", 1, "succeeded", 1, true},
        KillCase{"start_after_the_row", false, At::journal, "find_upload", 1, "failed", 0, false},
        KillCase{"start_during_the_printer_request", false, At::printer_request, nullptr, 0,
                 nullptr, 1, false},
        KillCase{"start_after_the_printer_answered", false, At::journal, "begin_outcome", 1,
                 "succeeded", 1, false},
        // The seeded journal is read once for outcomes before the job comes.
        KillCase{"start_after_the_outcome_was_written", false, At::journal, "read_unreported", 2,
                 "succeeded", 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::test
