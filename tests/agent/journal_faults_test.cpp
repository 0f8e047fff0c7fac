// The journal failing at each of its steps in turn, while the agent carries
// out an upload or a start against each printer kind's fake: the failure
// shows the storage line, and the cycles after it neither send the job to the
// printer again nor lose an outcome that was recorded.
#include "support.h"

#include "agent/journal.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace vx::test {
namespace {

using fakes::FakeCloud;
using fakes::FakeStorage;
using fakes::sha256_hex;

const std::string BODY = "G28\nG1 X10 Y10\nM104 S200\n";

// One run: the N-th journal step of the watched job fails, once.
struct FaultRun {
  bool fired = false;
  std::size_t printer_requests = 0;  // files taken for an upload job, prints for a start
  std::vector<Json> results;         // what the service heard about the job
  std::optional<JournalRow> row;     // the job's row at the end
  std::size_t unreported = 0;
  std::vector<std::string> lines;
  bool ended = false;
};

FaultRun run_with_fault(const std::string& kind, bool upload, int nth) {
  TempDir dir;
  FakeCloud cloud{TOKEN};
  FakeStorage storage{cloud.http(), LOCAL};
  storage.set_content(BODY);
  auto printer = fakes::make_fake_printer(kind);
  cloud.start();
  Lines lines;

  std::atomic<bool> armed{false}, fired{false};
  std::atomic<int> steps{0};
  auto open = [&](const std::filesystem::path& file) {
    return std::make_unique<Journal>(file, [&](JournalStep) {
      if (!armed || fired) return true;
      if (++steps == nth) {
        fired = true;
        return false;
      }
      return true;
    });
  };
  TestAgent agent(record(kind, cloud.origin(), printer->origin(), dir.path(), true), lines.sink(),
                  dir.path(),
                  AgentSeams{.wait = std::chrono::milliseconds(1), .open_journal = open});

  const Json first =
      upload_job(job_id(1), cloud.origin() + LOCAL + "?n=1", BODY.size(), sha256_hex(BODY));
  std::mutex mutex;
  std::optional<Json> watched = upload ? std::optional<Json>(first) : std::nullopt;
  bool reported = false;
  int polls_after = 0;
  cloud.on_call([&](const Json& call) {
    std::lock_guard lock(mutex);
    const std::string action = call.value("action", "");
    if (action == "result" && !watched && call["jobId"] == job_id(1)) {
      watched = start_job(job_id(2), job_id(1), call["path"], sha256_hex(BODY));
    } else if (action == "result" && watched && call["jobId"] == (*watched)["id"]) {
      reported = true;
    } else if (action == "poll" && watched) {
      // The service hands a job out until it hears its outcome.
      if (!reported) {
        armed = true;
        cloud.add_job(*watched);
      } else if (++polls_after == 2) {
        agent.stop.set();
      }
    }
  });
  if (!upload) cloud.add_job(first);

  FaultRun out;
  out.ended = run_to_end(agent);
  out.fired = fired;
  const std::string id = (*watched)["id"];
  for (const auto& r : cloud.calls("result")) {
    if (r["jobId"] == id) out.results.push_back(r);
  }
  out.printer_requests = upload ? printer->uploaded_files().size() : printer->started().size();
  Journal journal(dir.path() / JOURNAL_FILE);
  out.row = journal.find(id);
  out.unreported = journal.unreported(CONNECTION).size();
  out.lines = lines.all();
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct FaultCase {
  std::string kind;
  bool upload;
};

std::string case_name(const FaultCase& c) {
  return c.kind + (c.upload ? "_upload" : "_start");
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << case_name(c);
}

class JournalFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(JournalFaults, EveryFailingStepLeavesOneRequestAndItsOutcome) {
  const auto& c = GetParam();
  int nth = 1;
  for (;; ++nth) {
    SCOPED_TRACE("failing step " + std::to_string(nth));
    FaultRun run = run_with_fault(c.kind, c.upload, nth);
    ASSERT_TRUE(run.ended) << "the service never heard the outcome";
    ASSERT_TRUE(run.row.has_value());
    EXPECT_LE(run.printer_requests, 1u);
    if (run.row->status == JobOutcome::succeeded) {
      EXPECT_EQ(run.printer_requests, 1u);
    }
    // Every report says what the journal holds, and nothing is left unsent.
    ASSERT_FALSE(run.results.empty());
    for (const auto& r : run.results) {
      EXPECT_EQ(r["status"], wire_name(run.row->status));
      EXPECT_EQ(r["path"], run.row->path ? Json(*run.row->path) : Json(nullptr));
    }
    EXPECT_EQ(run.unreported, 0u);
    // A success is announced only once it is recorded: by the printer's
    // answer, or, when that outcome could not be stored, by what the printer
    // shows when it is asked later.
    const bool announced =
        c.upload ? has(run.lines, LINE_UPLOADED) || has(run.lines, LINE_SETTLED_UPLOADED)
                 : has(run.lines, LINE_STARTED) || has(run.lines, LINE_SETTLED_STARTED);
    EXPECT_EQ(announced, run.row->status == JobOutcome::succeeded);
    if (!run.fired) break;
    EXPECT_TRUE(has(run.lines, LINE_STORAGE)) << ::testing::PrintToString(run.lines);
    EXPECT_FALSE(has(run.lines, LINE_INTERRUPTED));
  }
  EXPECT_GT(nth, 6) << "the job took fewer journal steps than expected";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JournalFaults,
    ::testing::Values(FaultCase{"octoprint", true}, FaultCase{"octoprint", false},
                      FaultCase{"moonraker", true}, FaultCase{"moonraker", false},
                      FaultCase{"prusalink", true}, FaultCase{"prusalink", false}),
    [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace vx::test
