// A journal the connector cannot use, met by the real program: a power cut
// that damaged its first page, a newer connector's, tables of another shape,
// a pipe or a link in its place, another program holding its lock. The
// status checks and polls go on, every surface names it, a job handed out
// meanwhile reaches nothing, and --reset-journal gets the user out keeping
// the old file.
#include "agent/agent.h"
#include "agent/journal.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "headless/headless.h"
#include "program_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

namespace vx {
namespace {

using test::Home;
using test::Program;
namespace fs = std::filesystem;
const std::string TOKEN(64, 'f');
const std::string LOCAL_FILE = "/api/printer-connections/local-file";
const std::string BODY = "G28\nG1 X10 Y10\n";
const std::string JOB_ID = "00000000-0000-4000-8000-000000000031";

test::Launch tagged(const char* tag) {
  test::Launch launch;
  launch.tag = tag;
  return launch;
}

std::string bytes_of(const fs::path& file) {
  return Program::read(file);
}

void sql(const fs::path& file, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A journal of this connector with one finished job in it.
void real_journal(const fs::path& file) {
  Journal journal(file);
  journal.record({.id = "00000000-0000-4000-8000-000000000030",
                  .connection = "0123abcd-4567-89ef-0123-456789abcdef",
                  .kind = "upload",
                  .hash = std::string(64, '0'),
                  .recorded_ms = 1,
                  .bytes = 10});
  journal.write_outcome("00000000-0000-4000-8000-000000000030", JobOutcome::failed, std::nullopt);
}

struct TroubleCase {
  const char* name;
  JournalProblem problem;
  // Puts the trouble in place of the journal `file`; returns what undoes it
  // once the program is done (a lock another program holds), if anything.
  std::function<std::function<void()>(const fs::path& file, const fs::path& outside)> make;
};

const TroubleCase CASES[] = {
    {"damaged_header", JournalProblem::damaged,
     [](const fs::path& file, const fs::path&) -> std::function<void()> {
       real_journal(file);
       // A power cut on an SD card: the first sector is garbage.
       std::string bytes = bytes_of(file);
       for (std::size_t i = 0; i < 100 && i < bytes.size(); ++i)
         bytes[i] = static_cast<char>(i * 37);
       std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
       return {};
     }},
    {"newer_version", JournalProblem::newer,
     [](const fs::path& file, const fs::path&) -> std::function<void()> {
       real_journal(file);
       sql(file, ("pragma user_version = " + std::to_string(journal_schema_version() + 1)).c_str());
       return {};
     }},
    {"other_shape", JournalProblem::damaged,
     [](const fs::path& file, const fs::path&) -> std::function<void()> {
       sql(file, "create table jobs (id text primary key, owner text, state integer)");
       return {};
     }},
    {"fifo", JournalProblem::not_a_file,
     [](const fs::path& file, const fs::path&) -> std::function<void()> {
       EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
       return {};
     }},
    {"link", JournalProblem::not_a_file,
     [](const fs::path& file, const fs::path& outside) -> std::function<void()> {
       // Never at a system file: the link's target is the test's own.
       std::ofstream(outside) << "not the connector's";
       fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
       fs::create_symlink(outside, file);
       return {};
     }},
    {"locked", JournalProblem::locked,
     [](const fs::path& file, const fs::path&) -> std::function<void()> {
       real_journal(file);
       sqlite3* holder = nullptr;
       sqlite3_open(file.c_str(), &holder);
       sqlite3_exec(holder, "begin exclusive", nullptr, nullptr, nullptr);
       return [holder] { sqlite3_close(holder); };
     }},
};

void PrintTo(const TroubleCase& c, std::ostream* out) {
  *out << c.name;
}

class JournalTrouble : public ::testing::TestWithParam<TroubleCase> {};

TEST_P(JournalTrouble, PollsGoOnItIsNamedEverywhereAndNothingIsSent) {
  const TroubleCase& c = GetParam();
  const char* sentence = journal_problem_line(c.problem);
  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
  storage.set_content(BODY);
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("k");
  // The service hands the same upload out at every poll, as one that never
  // hears its outcome does.
  const Json job = {{"id", JOB_ID},
                    {"kind", "upload"},
                    {"sha256", fakes::sha256_hex(BODY)},
                    {"expires", "2999-01-01T00:00:00Z"},
                    {"downloadUrl", cloud.origin() + LOCAL_FILE + "?f=1"},
                    {"bytes", BODY.size()}};
  cloud.on_call([&](const Json& call) {
    if (call.value("action", "") == "poll") cloud.add_job(job);
  });
  Home home;
  home.save(test::saved_record(cloud.origin(), printer.origin(), TOKEN));
  const fs::path file = home.data() / JOURNAL_FILE;
  const fs::path outside = home.folder.path() / "elsewhere.txt";
  std::function<void()> undo = c.make(file, outside);
  struct ::stat before {};
  ::lstat(file.c_str(), &before);
  // Not read while another program holds the lock: closing any descriptor
  // of the file would end this process's lock on it.
  const std::string before_bytes =
      c.problem == JournalProblem::not_a_file || c.problem == JournalProblem::locked
          ? ""
          : bytes_of(file);

  {
    Program program(home, {"--headless", "--development"});
    ASSERT_GT(program.pid, 0);
    // A locked journal is waited for (JOURNAL_BUSY_WAIT) at each cycle.
    ASSERT_TRUE(cloud.wait_for("poll", 2, std::chrono::seconds(60))) << program.out();
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(30)), HEADLESS_STOPPED);
    EXPECT_NE(program.out().find(sentence), std::string::npos) << program.out();
  }
  // The printer was checked at every poll; the job reached neither the
  // storage nor the printer.
  std::size_t status_checks = 0;
  for (const auto& r : printer.requests()) status_checks += r.method == "GET" ? 1 : 0;
  EXPECT_GE(status_checks, 2u);
  EXPECT_TRUE(printer.uploaded_files().empty());
  EXPECT_EQ(storage.request_count(), 0u);
  std::vector<Json> results;
  for (const Json& r : cloud.calls("result")) {
    if (r["jobId"] == JOB_ID) results.push_back(r);
  }
  if (c.problem == JournalProblem::locked) {
    // A lock ends by itself: the job stays with the service meanwhile.
    EXPECT_TRUE(results.empty());
  } else {
    ASSERT_FALSE(results.empty());
    for (const Json& r : results) EXPECT_EQ(r["status"], "unknown");
  }

  // The self-check and the job list say the same.
  {
    Program doctor(home, {"--doctor", "--development"}, std::nullopt, tagged("doctor"));
    EXPECT_EQ(doctor.wait(std::chrono::seconds(40)), 1);
    EXPECT_NE(doctor.out().find("[failed]  Job history: "), std::string::npos) << doctor.out();
    Program jobs(home, {"--jobs", "--development"}, std::nullopt, tagged("jobs"));
    EXPECT_EQ(jobs.wait(std::chrono::seconds(40)), 1);
    EXPECT_EQ(jobs.err(), std::string(sentence) + "\n");
  }
  // Nothing of the file was changed, nor anything a link leads to.
  struct ::stat after {};
  ::lstat(file.c_str(), &after);
  EXPECT_EQ(after.st_mode, before.st_mode);
  if (!before_bytes.empty() && c.problem != JournalProblem::locked) {
    EXPECT_EQ(bytes_of(file), before_bytes);
  }
  if (fs::exists(outside)) {
    EXPECT_EQ(bytes_of(outside), "not the connector's");
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::others_read, fs::perms::others_read);
  }

  if (undo) {
    undo();
    return;  // nothing to set aside: the journal is in order once the lock ends
  }
  // The way out: the old file is kept beside the new one.
  Program reset(home, {"--reset-journal", "--development"}, std::nullopt, tagged("reset"));
  EXPECT_EQ(reset.wait(), 0) << reset.err();
  EXPECT_NE(reset.out().find("The job history was set aside as transfers.sqlite.set-aside-"),
            std::string::npos)
      << reset.out();
  std::optional<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(home.data())) {
    if (entry.path().filename().string().rfind("transfers.sqlite.set-aside-", 0) == 0) {
      aside = entry.path();
    }
  }
  ASSERT_TRUE(aside.has_value());
  if (!before_bytes.empty()) {
    EXPECT_EQ(bytes_of(*aside), before_bytes);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  Program jobs(home, {"--jobs", "--development"}, std::nullopt, tagged("jobs-after"));
  EXPECT_EQ(jobs.wait(), 0) << jobs.err();
  // A second reset finds nothing wrong and keeps what is there.
  Program again(home, {"--reset-journal", "--development"}, std::nullopt, tagged("again"));
  EXPECT_EQ(again.wait(), 1);
  EXPECT_EQ(again.err(), std::string(JOURNAL_IN_ORDER) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Journals, JournalTrouble, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx
