// The journal's schema across versions of the connector, and the named
// steps the crash tests stop at.
#include "support.h"

#include "agent/journal.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Made by the connector before the journal carried a schema version: an
// upload succeeded and reported, its Kobra X start succeeded and not yet
// reported, an upload failed, an upload left while sending and a start
// left before sending.
const fs::path WITHOUT_VERSION = fs::path(VX_TEST_DATA) / "journal-without-version.sqlite";
const std::string EARLIER = "11111111-2222-4333-8444-555555555555";
std::string earlier_job(char first, int n) {
  return std::string(1, first) + "0000000-0000-4000-8000-00000000000" + std::to_string(n);
}

TEST(JournalSchema, AJournalOfTheEarlierConnectorOpensWithEverythingItHeld) {
  TempDir dir;
  const fs::path file = dir.path() / JOURNAL_FILE;
  fs::copy_file(WITHOUT_VERSION, file);
  const std::string upload = earlier_job('a', 1), start = earlier_job('b', 2),
                    failed = earlier_job('c', 3), left_sending = earlier_job('d', 4),
                    left_before = earlier_job('e', 5);
  {
    Journal journal(file);
    EXPECT_EQ(journal.schema_version(), journal_schema_version());
    EXPECT_EQ(journal.find(upload)->status, JobOutcome::succeeded);
    auto found = journal.find_upload(upload, EARLIER, std::string(64, 'a'));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "local/" + upload + ".gcode");
    EXPECT_EQ(found->bytes, 1234) << "a start confirms the upload's size from its details";
    EXPECT_THROW(journal.reserve_kobra_start(upload), StorageError) << "its one start was made";

    auto recent = journal.recent(RECENT_JOBS_SHOWN);
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent[0].id, left_before);
    EXPECT_EQ(recent[4].kind, JobKind::upload);
    EXPECT_EQ(recent[4].recorded_ms, 1765800000000);
    EXPECT_EQ(recent[4].bytes, 1234);
    EXPECT_EQ(recent[3].bytes, std::nullopt);

    // What the earlier process left mid-way is settled as it would have been.
    EXPECT_EQ(journal.settle_open_jobs(), 2);
    EXPECT_EQ(journal.find(left_sending)->status, JobOutcome::unknown);
    EXPECT_EQ(journal.find(left_before)->status, JobOutcome::failed);
    std::vector<std::string> unreported;
    for (const auto& o : journal.unreported(EARLIER)) unreported.push_back(o.id);
    EXPECT_EQ(unreported, (std::vector<std::string>{start, failed, left_sending, left_before}));

    journal.record({.id = job_id(9),
                    .connection = CONNECTION,
                    .kind = "upload",
                    .hash = "h",
                    .recorded_ms = 0,
                    .bytes = {}});
    EXPECT_EQ(journal.find(job_id(9))->status, JobOutcome::unknown);
  }
  // Once brought up to date, opening it again writes nothing.
  std::vector<JournalStep> steps;
  Journal again(file, [&](JournalStep step) {
    steps.push_back(step);
    return true;
  });
  EXPECT_EQ(steps, std::vector<JournalStep>{JournalStep::read_version});
}

// A newer connector's journal may hold what this one cannot read: it is
// refused and left byte for byte as it is, mode included.
TEST(JournalSchema, AJournalOfANewerConnectorIsRefusedAndNeverChanged) {
  TempDir dir;
  const fs::path file = dir.path() / JOURNAL_FILE;
  { Journal made(file); }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
  const std::string newer = "pragma user_version = " + std::to_string(journal_schema_version() + 1);
  EXPECT_EQ(sqlite3_exec(raw, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "alter table jobs add column later text", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string before = file_bytes(file);

  try {
    Journal journal(file);
    ADD_FAILURE() << "a newer journal opened";
  } catch (const JournalUnusableError& e) {
    EXPECT_EQ(e.problem(), JournalProblem::newer);
    EXPECT_STREQ(e.what(), JOURNAL_NEWER);
  }
  EXPECT_EQ(file_bytes(file), before);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::group_read, fs::perms::group_read);
  EXPECT_EQ(check_journal(dir.path()).problem, JournalProblem::newer);
}

// The crash tests stop a process at a step by its name: each name is one
// step, and a job's row is written in these steps, in this order.
TEST(JournalSteps, EachStepHasItsOwnNameAndARecordTakesItsStepsInOrder) {
  std::set<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(JournalStep::read_synchronous); ++i) {
    auto step = static_cast<JournalStep>(i);
    auto name = journal_step_name(step);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(journal_step_named(name), step) << name;
  }
  EXPECT_EQ(journal_step_named("insert into jobs"), std::nullopt);

  TempDir dir;
  std::vector<JournalStep> steps;
  Journal journal(dir.path() / JOURNAL_FILE, [&](JournalStep step) {
    steps.push_back(step);
    return true;
  });
  steps.clear();
  journal.record({.id = job_id(1),
                  .connection = CONNECTION,
                  .kind = "upload",
                  .hash = "h",
                  .recorded_ms = 0,
                  .bytes = {}});
  EXPECT_EQ(steps, (std::vector<JournalStep>{JournalStep::begin_record, JournalStep::insert_job,
                                             JournalStep::insert_details, JournalStep::insert_open,
                                             JournalStep::commit_record}));
}

}  // namespace
}  // namespace vx::test
