// Job execution and the transfer journal, with a fake storage and a scripted
// gateway.
#include "support.h"

#include "agent/journal.h"
#include "core/constants.h"
#include "core/platform.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "fakes/kobra_certs.h"
#include "kobra/kobra_start.h"
#ifdef __linux__
#include "core/page_cache.h"
#include "support/cached_pages.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

namespace vx::test {
namespace {

using fakes::FakeCloud;
using fakes::FakeStorage;
using fakes::sha256_hex;

// The file that most of these tests store, 4 + 11 + 10 = 25 bytes. Size checks are made around
// that number: a job that declares 24 meets a body one byte too long, one that declares 26 a body
// one byte too short.
const std::string BODY = "G28\nG1 X10 Y10\nM104 S200\n";
// A connection id for journal rows that do not belong to the agent under test. Tests write such
// rows by hand to see which lookups heed the connection.
const std::string OTHER = "c0ffee00-0000-4000-8000-000000000002";

// Service and storage share one HTTP server, so `cloud` has to be declared before `storage`, which
// is built on its `http()`. The agents made here work in the same `dir`, so they also share one
// journal: a job id used once in a test is answered from that journal afterwards.
struct ExecuteFixture : ::testing::Test {
  FakeCloud cloud{TOKEN};
  FakeStorage storage{cloud.http(), LOCAL};
  TempDir dir;
  Lines lines;
  // Shared with each gateway that `scripted(printer)` makes. A test sets the printer's behaviour
  // here (`states`, `upload_fails`, `checking`) and reads back what arrived (`uploads`, `starts`).
  // It outlives the agents, so tests that loop over cases must clear it themselves.
  std::shared_ptr<ScriptedGateway::Shared> printer = std::make_shared<ScriptedGateway::Shared>();

  void SetUp() override {
    storage.set_content(BODY);
    cloud.start();
  }
  // A loopback address, which the download rule admits only for a development record. That is why
  // `agent` turns development on by default, and why a case that turns it off fails with
  // UNEXPECTED_STORAGE.
  std::string url() const { return cloud.origin() + LOCAL + "?token=signed"; }
  // The same `n` gives the same job id, so calling this twice hands out one job again, while a new
  // `n` is a new job. Size and digest match BODY; tests that need a bad job change the returned
  // Json.
  Json job(int n) const { return upload_job(job_id(n), url(), BODY.size(), sha256_hex(BODY)); }
  // Makes a fresh agent on the fixture's folder, so a second agent in the same test finds the
  // first one's journal. The pauses are cut to 1 ms to keep waits and download resumes from
  // slowing the tests.
  std::unique_ptr<TestAgent> agent(const std::string& kind = "octoprint", bool development = true) {
    return std::make_unique<TestAgent>(record(kind, cloud.origin(), "", dir.path(), development),
                                       lines.sink(), dir.path(),
                                       AgentSeams{.make_gateway = scripted(printer),
                                                  .wait = std::chrono::milliseconds(1),
                                                  .resume_pause = std::chrono::milliseconds(1)});
  }
};

// Which record a download address is judged for.
enum class Origin { production, local, local_off, remote_dev };

// `name` also becomes the last part of the GoogleTest test name, so it must be unique and hold
// only letters, digits and underscores.
struct AddressCase {
  const char* name;
  Origin origin;
  std::string address;
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AddressCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string GOOD_STORAGE =
    "https://abc.supabase.co/storage/v1/object/sign/printer-transfers/a/b?token=x";
// Only a path and query: cases put an origin in front, so that the same file is judged under
// localhost and under another host.
const std::string LOCAL_FILE = "/api/printer-connections/local-file?f=1";

class DownloadAddress : public ::testing::TestWithParam<AddressCase> {};

// Judges the address alone; no server runs and nothing is fetched.
TEST_P(DownloadAddress, FollowsTheStorageRuleAndTheDevelopmentException) {
  TempDir dir;
  const AddressCase& c = GetParam();
  ConnectionRecord rec;
  // `local` and `local_off` differ only in the development flag, so their two cases show what the
  // flag does by itself. `remote_dev` has the flag on but a host that is not local, which shows
  // that the flag alone is not enough.
  switch (c.origin) {
    case Origin::production:
      rec = record("octoprint", "https://vorlantix.com", "", dir.path(), false);
      break;
    case Origin::local:
      rec = record("octoprint", "http://localhost:3000", "", dir.path(), true);
      break;
    case Origin::local_off:
      rec = record("octoprint", "http://localhost:3000", "", dir.path(), false);
      break;
    case Origin::remote_dev:
      rec = record("octoprint", "http://dev.example:3000", "", dir.path(), true);
      break;
  }
  EXPECT_EQ(download_address_allowed(c.address, rec), c.allowed);
}

// Several refused addresses look right to a simpler check. "abc.supabase.co.evil.example" contains
// the storage host but does not end in it. The dot segments begin with the right bucket but
// resolve to /storage/v1/object/public/a. In the encoded host, decoding %2f to a slash would leave
// evil.example as the host.
INSTANTIATE_TEST_SUITE_P(
    Rule, DownloadAddress,
    ::testing::Values(
        AddressCase{"SignedStorageAddress", Origin::production, GOOD_STORAGE, true},
        AddressCase{"UpperCaseHostAndAPort", Origin::production,
                    "https://ABC.Supabase.CO:443/storage/v1/object/sign/printer-transfers/x#f",
                    true},
        AddressCase{"HttpScheme", Origin::production,
                    "http://abc.supabase.co/storage/v1/object/sign/printer-transfers/a", false},
        AddressCase{
            "HostOutsideTheSuffix", Origin::production,
            "https://abc.supabase.co.evil.example/storage/v1/object/sign/printer-transfers/a",
            false},
        AddressCase{"BareSuffixHost", Origin::production,
                    "https://supabase.co/storage/v1/object/sign/printer-transfers/a", false},
        AddressCase{"OtherBucket", Origin::production,
                    "https://abc.supabase.co/storage/v1/object/sign/other/a", false},
        AddressCase{"UserName", Origin::production,
                    "https://user@abc.supabase.co/storage/v1/object/sign/printer-transfers/a",
                    false},
        AddressCase{"Password", Origin::production,
                    "https://u:p@abc.supabase.co/storage/v1/object/sign/printer-transfers/a",
                    false},
        AddressCase{
            "DotSegments", Origin::production,
            "https://abc.supabase.co/storage/v1/object/sign/printer-transfers/../../public/a",
            false},
        AddressCase{
            "EncodedHost", Origin::production,
            "https://evil.example%2f.supabase.co/storage/v1/object/sign/printer-transfers/a",
            false},
        AddressCase{"NotAUrl", Origin::production,
                    "https://abc.supabase.co/storage/v1/object/sign/printer-transfers/a b", false},
        AddressCase{"DevelopmentLocalFile", Origin::local, "http://localhost:3000" + LOCAL_FILE,
                    true},
        AddressCase{"DevelopmentOff", Origin::local_off, "http://localhost:3000" + LOCAL_FILE,
                    false},
        AddressCase{"DevelopmentOtherPath", Origin::local, "http://localhost:3000/api/other?f=1",
                    false},
        AddressCase{"DevelopmentOriginNotLocal", Origin::remote_dev,
                    "http://dev.example:3000" + LOCAL_FILE, false},
        AddressCase{"StorageRuleStillHoldsInDevelopment", Origin::local, GOOD_STORAGE, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted texts name one instant in different ways: 02:00 at +02:00 and 23:00 of the day
// before at -0100 are both midnight UTC. A time without an offset is refused rather than taken as
// UTC or local time, and 30 February is refused rather than rolled over into March.
TEST(Expiry, ReadsOffsetsAndRefusesTimesWithoutOne) {
  // 2030-01-01T00:00:00Z in Unix seconds.
  const double y2030 = 1893456000;
  struct {
    const char* text;
    double seconds;  // < 0: refused
  } cases[] = {
      {"2030-01-01T00:00:00Z", y2030},
      {"2030-01-01T00:00:00+00:00", y2030},
      {"2030-01-01T02:00:00+02:00", y2030},
      {"2029-12-31T23:00:00-0100", y2030},
      {"2030-01-01T00:00:00.250Z", y2030 + 0.25},
      {"2030-01-01T00:00:00", -1},
      {"2030-01-01", -1},
      {"2030-02-30T00:00:00Z", -1},
      {"2030-01-01T00:00:00Zjunk", -1},
      {"soon", -1},
  };
  // A negative `seconds` marks a text that must throw. The accepted results all lie at or just
  // after y2030, so -1 cannot be mistaken for one of them.
  for (const auto& c : cases) {
    if (c.seconds < 0) {
      EXPECT_THROW(parse_expiry(c.text), PlainFailure) << c.text;
    } else {
      // The parsed time counts in seconds and keeps the fraction. 0.25 is exact in binary, so the
      // comparison does not depend on rounding.
      EXPECT_DOUBLE_EQ(parse_expiry(c.text).time_since_epoch().count(), c.seconds) << c.text;
    }
  }
}

// The second `execute` carries an expiry in the past. It would fail if the expiry were judged
// first, so its success shows that the journal is asked before the job's other fields are. The
// unchanged line count shows that such an answer does not even log a status line.
TEST_F(ExecuteFixture, UploadJobReachesThePrinterOnce) {
  auto a = agent();
  Outcome first = a->execute(job(1));
  EXPECT_EQ(first.status, JobOutcome::succeeded);
  EXPECT_EQ(first.path, "local/" + job_id(1) + ".gcode");
  EXPECT_EQ(lines.last(), LINE_UPLOADED);
  ASSERT_EQ(printer->uploads.size(), 1u);
  EXPECT_EQ(printer->uploads[0].first, job_id(1) + ".gcode");
  EXPECT_EQ(printer->uploads[0].second, BODY);
  EXPECT_FALSE(std::filesystem::exists(printer->last_file.parent_path()));  // temporary folder gone

  // Handed out again, even expired: answered from the journal alone.
  auto seen = lines.all().size();
  Json again = job(1);
  again["expires"] = PAST;
  Outcome second = a->execute(again);
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(printer->uploads.size(), 1u);
  EXPECT_EQ(storage.request_count(), 1u);
  EXPECT_EQ(lines.all().size(), seen);
}

// Each step of a job reports how far it has come, in order, at most once per
// whole percent, and ends with `ended`; the journal keeps when each job came
// and its declared size for the recent-jobs list, newest first.
TEST_F(ExecuteFixture, JobsReportTheirStepsAndTheJournalListsThemNewestFirst) {
  // 3 MiB and 5 bytes, 3145733 in all: large enough to arrive in several pieces, and not a
  // multiple of any usual buffer size, so the last piece is a short one.
  const std::string big(3 * 1024 * 1024 + 5, 'x');
  storage.set_content(big);
  std::vector<TransferProgress> seen;
  // The clock stands still, so `recorded_ms` can be compared exactly. Both jobs then carry the
  // same time, and the newest-first order checked below cannot come from that time alone.
  auto a = std::make_unique<TestAgent>(
      record("octoprint", cloud.origin(), "", dir.path(), true), lines.sink(), dir.path(),
      AgentSeams{.make_gateway = scripted(printer),
                 .wait = std::chrono::milliseconds(1),
                 .clock = [] { return WallTime(std::chrono::milliseconds(1'765'000'000'000)); },
                 .progress = [&](const TransferProgress& p) { seen.push_back(p); }});
  const Json upload = upload_job(job_id(40), url(), big.size(), sha256_hex(big));
  ASSERT_EQ(a->execute(upload).status, JobOutcome::succeeded);

  using Step = TransferProgress::Step;
  const auto total = static_cast<std::int64_t>(big.size());
  // Joins neighbouring reports of one step, so downloading, downloading, verifying becomes
  // downloading, verifying. A step that came back later would appear a second time and fail the
  // comparison.
  std::vector<Step> steps;
  for (const auto& p : seen) {
    if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
    if (p.step != Step::ended) {
      EXPECT_EQ(p.total, total);
    }
  }
  EXPECT_EQ(steps,
            (std::vector<Step>{Step::downloading, Step::verifying, Step::sending, Step::ended}));
  auto downloading = std::count_if(seen.begin(), seen.end(),
                                   [](const auto& p) { return p.step == Step::downloading; });
  // One report for each whole percent from 0 to 100 makes 101 at most.
  EXPECT_LE(downloading, 101);
  EXPECT_GT(downloading, 2) << "the download moves in steps";
  auto last_of = [&](Step step) {
    auto it =
        std::find_if(seen.rbegin(), seen.rend(), [&](const auto& p) { return p.step == step; });
    return it->done;
  };
  // The last report of a step must state the full size: a bar that stops at 99 percent would fail
  // here.
  EXPECT_EQ(last_of(Step::downloading), total);
  EXPECT_EQ(last_of(Step::sending), total);

  // Drops the upload's reports, so that the two counted next are the start's own.
  seen.clear();
  const std::string path = "local/" + job_id(40) + ".gcode";
  const Json start = start_job(job_id(41), job_id(40), path, sha256_hex(big));
  ASSERT_EQ(a->execute(start).status, JobOutcome::succeeded);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].step, Step::starting);
  EXPECT_EQ(seen[1].step, Step::ended);

  // A second journal on the agent's file, opened while the agent still exists, reads what the
  // agent wrote. The start comes first and has no size, since its job declares none.
  Journal journal(a->journal_file());
  auto recent = journal.recent(10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, job_id(41));
  EXPECT_EQ(recent[0].kind, JobKind::start);
  EXPECT_EQ(recent[0].status, JobOutcome::succeeded);
  EXPECT_FALSE(recent[0].bytes.has_value());
  EXPECT_EQ(recent[1].kind, JobKind::upload);
  EXPECT_EQ(recent[1].bytes, total);
  EXPECT_EQ(recent[1].recorded_ms, 1'765'000'000'000);
  EXPECT_EQ(journal.recent(1).size(), 1u);
}

// The inner block closes the journal before the agent opens it, as the end of a process would.
TEST_F(ExecuteFixture, ARowLeftUnknownByACrashIsAnsweredUnknown) {
  {
    Journal journal(dir.path() / JOURNAL_FILE);
    // A row with no outcome written after it is what a crash in mid-job leaves, and it reads as
    // unknown. The row belongs to OTHER, yet the agent answers from it: a repeated job is looked
    // up by its id, whatever its connection.
    journal.record({.id = job_id(2),
                    .connection = OTHER,
                    .kind = "upload",
                    .hash = sha256_hex(BODY),
                    .recorded_ms = 0,
                    .bytes = {}});
  }
  Outcome outcome = agent()->execute(job(2));
  EXPECT_EQ(outcome.status, JobOutcome::unknown);
  EXPECT_FALSE(outcome.path);
  EXPECT_TRUE(printer->uploads.empty());
  EXPECT_EQ(storage.request_count(), 0u);
}

// Each case spoils one thing in a good job and runs it twice through `execute`. Where a download
// check is meant, the job also goes straight to `download_job_file`, because the agent's status
// line is too general to tell one check from another.
TEST_F(ExecuteFixture, BadInputEndsFailedWithNothingSent) {
  // Signed, so that `size - 1` and `size + 1` go into the Json as plain integers like the ones a
  // service would send.
  const auto size = static_cast<std::int64_t>(BODY.size());
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;  // what download fails with; empty: not a download check
    bool development = true;
    PrinterState state = PrinterState::ready;
  };
  std::string upper = sha256_hex(BODY);
  // The cast to unsigned char comes first because `toupper` is undefined for negative values,
  // which a plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // With the stored 25 bytes, a declared 24 is exceeded while the body arrives, whereas a declared
  // 26 only shows once the body has ended, so the two fail with different messages. Text, true and
  // 1.5 are refused for their type: a Json true would otherwise convert to 1. The digest is
  // compared as lower-case text, so the right digest in capitals fails too.
  const Case cases[] = {
      {"expired", [](Json& j) { j["expires"] = PAST; }, ""},
      {"expires without offset", [](Json& j) { j["expires"] = "2999-01-01T00:00:00"; }, ""},
      {"bytes 0", [](Json& j) { j["bytes"] = 0; }, INVALID_SIZE},
      {"bytes -1", [](Json& j) { j["bytes"] = -1; }, INVALID_SIZE},
      {"bytes 1.5", [](Json& j) { j["bytes"] = 1.5; }, INVALID_SIZE},
      {"bytes as text", [size](Json& j) { j["bytes"] = std::to_string(size); }, INVALID_SIZE},
      {"bytes true", [](Json& j) { j["bytes"] = true; }, INVALID_SIZE},
      {"bytes MAX_BYTES + 1", [](Json& j) { j["bytes"] = MAX_BYTES + 1; }, INVALID_SIZE},
      {"body one byte too long", [size](Json& j) { j["bytes"] = size - 1; }, EXCEEDED_SIZE},
      {"body one byte too short", [size](Json& j) { j["bytes"] = size + 1; }, VERIFICATION_FAILED},
      {"upper-case digest", [upper](Json& j) { j["sha256"] = upper; }, VERIFICATION_FAILED},
      {"other digest", [](Json& j) { j["sha256"] = std::string(64, '0'); }, VERIFICATION_FAILED},
      {"local address outside development", [](Json&) {}, UNEXPECTED_STORAGE, false},
      {"no download address", [](Json& j) { j.erase("downloadUrl"); }, ""},
      {"printer busy after the download", [](Json&) {}, "", true, PrinterState::busy},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, 101 to 115. With a repeated id the journal would answer with the
    // outcome of the case before, and the change would go untested.
    Json j = job(++n);
    c.change(j);
    // Set again each time because the printer's state is shared between the agents of all cases.
    printer->states = {c.state};
    auto a = agent("octoprint", c.development);
    Outcome outcome = a->execute(j);
    EXPECT_EQ(outcome.status, JobOutcome::failed);
    EXPECT_FALSE(outcome.path);
    // The line names the cause a person can act on: the file, or the way.
    const bool file_differs = c.message == EXCEEDED_SIZE || c.message == VERIFICATION_FAILED;
    EXPECT_EQ(lines.last(), c.state == PrinterState::busy ? LINE_NOT_SENT_BUSY
                            : file_differs                ? LINE_NOT_SENT_MISMATCH
                                                          : LINE_NOT_SENT);
    EXPECT_TRUE(printer->uploads.empty());
    EXPECT_EQ(a->execute(j).status, JobOutcome::failed);  // the journal holds the outcome

    // An empty message marks a case that fails outside the download itself, such as an expired job
    // or a busy printer, so a direct download would prove nothing about it.
    if (!c.message.empty()) {
      TempDir out;
      try {
        // Writes into its own folder, so the size check further down sees only what this call put
        // on the disk.
        download_job_file(parse_job(j),
                          record("octoprint", cloud.origin(), "", dir.path(), c.development),
                          out.path() / "job.gcode", a->stop, DownloadSettings{});
        ADD_FAILURE() << "download passed";
      } catch (const ConnectorError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // Never more than the declared size reaches the disk.
      std::error_code ec;
      auto written = std::filesystem::file_size(out.path() / "job.gcode", ec);
      // `ec` is set when the check failed before a file was made, which leaves nothing to measure.
      // Declared sizes that are not integers are skipped because they cannot be read as a number
      // to compare with.
      if (!ec && j["bytes"].is_number_integer()) {
        EXPECT_LE(static_cast<std::int64_t>(written), j["bytes"].get<std::int64_t>());
      }
    }
  }
}

// The expired job must run first: the stop flag stays set once it is set, and would then be a
// second reason for that job to fail. Both jobs end before the storage is asked.
TEST_F(ExecuteFixture, ExpiredOrStoppedJobsDownloadNothing) {
  auto a = agent();
  Json expired = job(200);
  expired["expires"] = PAST;
  EXPECT_EQ(a->execute(expired).status, JobOutcome::failed);
  a->stop.set();
  EXPECT_EQ(a->execute(job(201)).status, JobOutcome::failed);
  EXPECT_EQ(storage.request_count(), 0u);
}

// A download that breaks off is taken up where it stopped, but only for the
// same file: the If-Range request carries the first answer's validator, and
// an answer that does not continue that file exactly starts it over. Either
// way the file that reaches the printer is whole and hashed once.
TEST_F(ExecuteFixture, ABrokenDownloadResumesOnlyTheSameFile) {
  using Ranges = FakeStorage::Ranges;
  std::string file(200 * 1024, '\0');
  // The letters run through the alphabet in steps of 7, so neighbouring bytes differ. A resume
  // that repeated, skipped or misplaced a piece would change the contents, which a file of one
  // repeated byte could hide.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i * 7 % 26);
  // 204800 bytes, so the breaks at 30, 50 and 90 percent fall at 61440, 102400 and 184320.
  const std::size_t size = file.size();
  const std::string tag = "\"v1\"";
  const std::string date = "Fri, 01 Jan 2027 10:00:00 GMT";
  struct Case {
    const char* name;
    std::vector<std::size_t> breaks;  // file offsets where the connection breaks off
    std::string etag;
    std::string last_modified;
    Ranges ranges;
    bool etag_changes;  // the stored file's entity tag changes after the first answer
    // What the requests after the first asked for: the offset of their
    // Range (0: none).
    std::vector<std::size_t> asked;
    bool resumed;  // every break was taken up where it stopped
  };
  // `asked` tells the ways of starting over apart. When the ranged request is answered with the
  // whole file, that answer is used, so {size / 2} stands alone. When it is answered with a part
  // of a changed file, the part is thrown away and a third request asks for everything, so 0
  // follows. With no validator, or only a weak tag, a range is never asked for and the second
  // request is already a whole one.
  const Case cases[] = {
      {"BrokenAt30PercentResumesByEntityTag",
       {size * 3 / 10},
       tag,
       "",
       Ranges::honoured,
       false,
       {size * 3 / 10},
       true},
      {"BrokenAt90PercentResumesByDate",
       {size * 9 / 10},
       "",
       date,
       Ranges::honoured,
       false,
       {size * 9 / 10},
       true},
      {"BrokenTwiceResumesTwice",
       {size * 3 / 10, size * 9 / 10},
       tag,
       date,
       Ranges::honoured,
       false,
       {size * 3 / 10, size * 9 / 10},
       true},
      {"AWholeFileAnswerStartsOver",
       {size / 2},
       tag,
       "",
       Ranges::ignored,
       false,
       {size / 2},
       false},
      {"AChangedFileStartsOver", {size / 2}, tag, "", Ranges::honoured, true, {size / 2}, false},
      {"APartOfAChangedFileIsRefused",
       {size / 2},
       tag,
       "",
       Ranges::careless,
       true,
       {size / 2, 0},
       false},
      {"WithoutAValidatorItStartsOver", {size / 2}, "", "", Ranges::honoured, false, {0}, false},
      {"AWeakTagCannotGuardARange",
       {size / 2},
       "W/\"v1\"",
       "",
       Ranges::honoured,
       false,
       {0},
       false},
  };
  int n = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service and storage of its own for each case, so the recorded requests start from none and
    // no tag or break is left over from the case before.
    FakeCloud service{TOKEN};
    FakeStorage store{service.http(), LOCAL};
    store.set_content(file);
    store.set_etag(c.etag);
    store.set_last_modified(c.last_modified);
    store.set_ranges(c.ranges);
    for (std::size_t at : c.breaks) store.break_at(at);
    // Atomic because the handler below runs on the server's side while the test thread is inside
    // `execute`.
    std::atomic<bool> changed{false};
    service.http().on_arrival([&](const fakes::Recorded&) {
      // Once the first answer has gone, the stored file is another one.
      if (c.etag_changes && !changed.exchange(true)) return;
      // The first request only flips `changed` and returns, so it is answered under "v1". From the
      // second on the tag is "v2", and the If-Range sent with "v1" no longer matches.
      if (c.etag_changes) store.set_etag("\"v2\"");
    });
    service.start();

    std::vector<std::int64_t> downloaded;
    std::mutex progress_mutex;
    // The printer is shared by all cases, and the check below expects exactly one upload.
    printer->uploads.clear();
    TestAgent a(record("octoprint", service.origin(), "", dir.path(), true), lines.sink(),
                dir.path(),
                AgentSeams{.make_gateway = scripted(printer),
                           .progress =
                               [&](const TransferProgress& p) {
                                 std::lock_guard lock(progress_mutex);
                                 if (p.step == TransferProgress::Step::downloading)
                                   downloaded.push_back(p.done);
                               },
                           .resume_pause = std::chrono::milliseconds(1)});
    Outcome outcome = a.execute(
        upload_job(job_id(n++), service.origin() + LOCAL + "?f=1", file.size(), sha256_hex(file)));
    EXPECT_EQ(outcome.status, JobOutcome::succeeded);
    ASSERT_EQ(printer->uploads.size(), 1u);
    EXPECT_TRUE(printer->uploads[0].second == file) << "the printer got another file";

    std::vector<fakes::Recorded> requests = service.http().requests();
    // An assertion, not an expectation, because the loop indexes `requests[i + 1]` and relies on
    // this length.
    ASSERT_EQ(requests.size(), c.asked.size() + 1);
    EXPECT_FALSE(requests[0].has_header("Range"));
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      const fakes::Recorded& r = requests[i + 1];
      if (c.asked[i] == 0) {
        EXPECT_FALSE(r.has_header("Range")) << "request " << i + 1;
        continue;
      }
      EXPECT_EQ(r.header("Range"), "bytes=" + std::to_string(c.asked[i]) + "-");
      // Where the first answer gave both validators, the entity tag is the one sent back, as in
      // BrokenTwiceResumesTwice. The date serves only when there is no tag.
      EXPECT_EQ(r.header("If-Range"), c.etag.empty() ? c.last_modified : c.etag);
    }
    if (c.resumed) {
      // The progress goes on from where the break left it.
      std::lock_guard lock(progress_mutex);
      // A download that started over would report a smaller number after a larger one, so this
      // holds only for the cases that resume.
      EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));
    }
  }
}

// `when` as a job's expiry text, to the second.
std::string expiry_text(WallTime when) {
  // Cuts off the fraction, so the text can lie up to a second before `when`: 12:00:05.900 becomes
  // 12:00:05Z. Callers that need a least amount of time to go must allow for that second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  // A date with a four-digit year takes 20 characters and the closing null.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// A download that stalls (its connection open, no byte for the idle limit)
// is taken up where it stopped, like one that broke off, although a window
// of its rate floor ended in the silence first (as with a real storage,
// whose floor window is shorter than its idle limit). One that keeps
// trickling below the floor is not taken up again.
TEST_F(ExecuteFixture, AStalledDownloadIsTakenUpAgainAndATricklingOneIsNot) {
  std::string file(200 * 1024, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i * 7 % 26);
  struct Case {
    const char* name;
    bool stalls;  // else it trickles
    JobOutcome status;
    std::size_t requests;
  };
  int n = 360;
  // The stalled case needs a second request to succeed; the trickling one must fail within its
  // first.
  for (const Case& c : {Case{"stalled halfway", true, JobOutcome::succeeded, 2},
                        Case{"trickling", false, JobOutcome::failed, 1}}) {
    SCOPED_TRACE(c.name);
    FakeCloud service{TOKEN};
    FakeStorage store{service.http(), LOCAL};
    store.set_content(file);
    store.set_etag("\"v1\"");
    if (c.stalls) {
      // After half the file nothing more comes. The silence lasts through the 3 s idle limit,
      // while the floor's window is only 1 s, so windows without a byte pass before the idle limit
      // does. They must not end the job as too slow.
      store.hold_at(file.size() / 2);
    } else {
      // Something arrives every 200 ms, far inside the 3 s idle limit, so it is the rate floor
      // that has to end this download.
      store.trickle(std::chrono::milliseconds(200));
    }
    service.start();
    printer->uploads.clear();
    TestAgent a(record("octoprint", service.origin(), "", dir.path(), true), lines.sink(),
                dir.path(),
                AgentSeams{.make_gateway = scripted(printer),
                           .resume_pause = std::chrono::milliseconds(1),
                           .download_idle = std::chrono::seconds(3),
                           .download_floor = {1024, std::chrono::seconds(1)}});
    Outcome outcome = a.execute(
        upload_job(job_id(n++), service.origin() + LOCAL + "?f=1", file.size(), sha256_hex(file)));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(store.request_count(), c.requests);
    if (c.stalls) {
      ASSERT_EQ(printer->uploads.size(), 1u);
      EXPECT_TRUE(printer->uploads[0].second == file) << "the printer got another file";
      // 204800 / 2 gives "bytes=102400-": the first half is kept and only the rest is asked for.
      EXPECT_EQ(service.http().requests().back().header("Range"),
                "bytes=" + std::to_string(file.size() / 2) + "-");
    } else {
      EXPECT_TRUE(printer->uploads.empty());
      EXPECT_EQ(lines.last(), LINE_NOT_SENT);
    }
  }
}

// A download ends when its job expires, wherever it is: here a storage that
// would take about 16 s over the file, for a job with 2 to 3 s to go. The
// file is never whole (it is never verified), and nothing reaches the
// printer.
TEST_F(ExecuteFixture, ADownloadEndsWhenItsJobExpires) {
  const std::string file(1024 * 1024, 'g');
  FakeCloud service{TOKEN};
  FakeStorage store{service.http(), LOCAL};
  store.set_content(file);
  // 1 MiB at 64 KiB a second gives the 16 s, well beyond the job's last moment.
  store.pace(64 * 1024);
  service.start();
  std::vector<TransferProgress::Step> steps;
  TestAgent a(record("octoprint", service.origin(), "", dir.path(), true), lines.sink(), dir.path(),
              AgentSeams{.make_gateway = scripted(printer),
                         .progress = [&](const TransferProgress& p) { steps.push_back(p.step); }});
  // No clock is passed to this agent, so the expiry is set from the real time. The 3 s become 2 to
  // 3 because `expiry_text` drops the fraction of a second.
  Json j = upload_job(job_id(370), service.origin() + LOCAL + "?f=1", file.size(), sha256_hex(file),
                      expiry_text(wall_now() + std::chrono::seconds(3)));
  EXPECT_EQ(a.execute(j).status, JobOutcome::failed);
  EXPECT_EQ(lines.last(), LINE_NOT_SENT);
  // The failed status alone would not be enough: a download that ran its full 16 s and was refused
  // by a later expiry check would also end failed. That no verifying step came shows that the
  // download itself was cut off.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), TransferProgress::Step::verifying), 0)
      << "the download ran on past the expiry";
  EXPECT_TRUE(printer->uploads.empty());
  EXPECT_EQ(store.request_count(), 1u);
}

// Resumes are bounded: the sixth break ends the job, and nothing reaches
// the printer; so does a break once the job has expired.
TEST_F(ExecuteFixture, ADownloadThatKeepsBreakingEndsFailed) {
  const std::string file(64 * 1024, 'g');
  // The first round breaks until the resumes are used up, under a clock that stands still, so the
  // expiry plays no part. In the second the clock jumps past the expiry during the first request,
  // so the first break is already final.
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expired after the first answer" : "breaks every time");
    FakeCloud service{TOKEN};
    FakeStorage store{service.http(), LOCAL};
    store.set_content(file);
    store.set_etag("\"v1\"");
    // Ten breaks, at 1000, 2000 and so on up to 10000, all inside the 65536 bytes. That is more
    // than the agent may use, so the limit on resumes ends the job and not a lack of breaks.
    for (int i = 0; i < 10; ++i) store.break_at(1000 + 1000 * static_cast<std::size_t>(i));
    service.start();
    WallTime now = wall_now();
    // The agent reads `now` through `clock` while the server's handler moves it, so both take this
    // lock.
    std::mutex clock_mutex;
    auto clock = [&] {
      std::lock_guard lock(clock_mutex);
      return now;
    };
    service.http().on_arrival([&](const fakes::Recorded&) {
      std::lock_guard lock(clock_mutex);
      // Two hours against the one hour the job has to go: after the first request the job is an
      // hour past its expiry.
      if (expire) now += std::chrono::hours(2);
    });
    printer->uploads.clear();
    TestAgent a(record("octoprint", service.origin(), "", dir.path(), true), lines.sink(),
                dir.path(),
                AgentSeams{.make_gateway = scripted(printer),
                           .clock = clock,
                           .resume_pause = std::chrono::milliseconds(1)});
    Json j = upload_job(job_id(expire ? 351 : 350), service.origin() + LOCAL + "?f=1", file.size(),
                        sha256_hex(file));
    // An hour to go when it begins.
    j["expires"] = expiry_text(now + std::chrono::hours(1));
    EXPECT_EQ(a.execute(j).status, JobOutcome::failed);
    EXPECT_EQ(lines.last(), LINE_NOT_SENT);
    EXPECT_TRUE(printer->uploads.empty());
    // One request when expired; otherwise the first one plus each allowed resume.
    EXPECT_EQ(store.request_count(), expire ? 1u : 1u + DOWNLOAD_RESUMES);
  }
}

TEST(TransferJournal, EveryConnectionSyncsExtraAndTheFileIsTheOwnersAlone) {
  TempDir dir;
  const auto file = dir.path() / JOURNAL_FILE;
  {
    Journal first(file);
    first.record({.id = job_id(1),
                  .connection = CONNECTION,
                  .kind = "upload",
                  .hash = "h",
                  .recorded_ms = 0,
                  .bytes = {}});
    // 3 is the EXTRA level of SQLite's synchronous setting. Each open connection holds that
    // setting for itself, so the second journal has to be checked as well as the first.
    EXPECT_EQ(first.synchronous(), 3);
    Journal second(file);
    EXPECT_EQ(second.synchronous(), 3);
    EXPECT_TRUE(second.find(job_id(1)).has_value());
  }
#ifndef _WIN32
  // Windows has no file modes: the journal is private through the user's own
  // local application data folder.
  auto perms = std::filesystem::status(file).permissions();
  // The mask leaves out special bits such as set-user-ID and compares the nine access bits alone:
  // they must be exactly 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(ExecuteFixture, ExpiryIsJudgedByTheAgentsWallClock) {
  // The agent's clock stands a second after the job's expiry.
  const WallTime after_expiry =
      std::chrono::time_point_cast<std::chrono::milliseconds>(parse_expiry(FUTURE)) +
      std::chrono::seconds(1);
  // Other tests' jobs with the same expiry succeed under the real clock, so only the clock given
  // here can make this one fail. It fails before the storage is asked.
  TestAgent a(record("octoprint", cloud.origin(), "", dir.path(), true), lines.sink(), dir.path(),
              AgentSeams{.make_gateway = scripted(printer), .clock = [=] { return after_expiry; }});
  EXPECT_EQ(a.execute(job(205)).status, JobOutcome::failed);
  EXPECT_EQ(lines.last(), LINE_NOT_SENT);
  EXPECT_EQ(storage.request_count(), 0u);
  EXPECT_TRUE(printer->uploads.empty());
}

TEST_F(ExecuteFixture, AJournalThatCannotOpenStopsTheJobBeforeAnythingIsSent) {
  TestAgent a(
      record("octoprint", cloud.origin(), "", dir.path(), true), lines.sink(), dir.path(),
      AgentSeams{.make_gateway = scripted(printer),
                 .open_journal = [](const std::filesystem::path&) -> std::unique_ptr<Journal> {
                   throw StorageError("the disk is full");
                 }});
  // The error leaves `execute` instead of becoming a failed outcome. Without its journal the agent
  // can neither tell whether the job ran before nor record what it does now, so it must not begin.
  EXPECT_THROW(a.execute(job(206)), StorageError);
  EXPECT_EQ(storage.request_count(), 0u);
  EXPECT_TRUE(printer->uploads.empty());
}

TEST_F(ExecuteFixture, StorageFailureStatusEndsFailed) {
  storage.set_status(404);
  EXPECT_EQ(agent()->execute(job(210)).status, JobOutcome::failed);
  EXPECT_EQ(lines.last(), LINE_NOT_SENT);
}

TEST_F(ExecuteFixture, JobWithoutIdKindOrDigestPassesOutAndRecordsNothing) {
  auto a = agent();
  // The same job number serves all three rounds because none of them may leave a row. Had one been
  // recorded, the next round would be answered from the journal instead of throwing.
  for (const char* name : {"id", "kind", "sha256"}) {
    SCOPED_TRACE(name);
    Json j = job(220);
    j.erase(name);
    EXPECT_ANY_THROW(a->execute(j));
  }
  Journal journal(a->journal_file());
  EXPECT_FALSE(journal.find(job_id(220)).has_value());
  EXPECT_TRUE(printer->uploads.empty());
}

// A kind the connector does not carry out is recorded under the service's own
// word and fails; once recorded, a job is answered from the journal whatever
// it holds now, even without its kind.
TEST_F(ExecuteFixture, AnUnsupportedKindIsRecordedByItsWordAndAnsweredLaterFromTheJournal) {
  // The second job lacks its kind, which makes a new job throw, as the test above shows. That it
  // ends failed without throwing proves that the journal is asked before the kind is read. The
  // service's word stays in `kind_word`, while `kind` is empty for a word that names no supported
  // kind.
  auto a = agent();
  Json j = job(230);
  j["kind"] = "cancel";
  EXPECT_EQ(a->execute(j).status, JobOutcome::failed);
  EXPECT_EQ(lines.last(), LINE_NOT_SENT);
  Json again = job(230);
  again.erase("kind");
  EXPECT_EQ(a->execute(again).status, JobOutcome::failed);
  auto recent = Journal(a->journal_file()).recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].kind_word, "cancel");
  EXPECT_FALSE(recent[0].kind.has_value());
  EXPECT_TRUE(printer->uploads.empty());
}

// Once the upload request has begun, an error does not prove that the printer holds nothing, so
// the outcome is unknown and not failed. Compare the failures found before anything is sent.
TEST_F(ExecuteFixture, UploadThatThePrinterRefusesEndsUnknown) {
  printer->upload_fails = true;
  Outcome outcome = agent()->execute(job(230));
  EXPECT_EQ(outcome.status, JobOutcome::unknown);
  EXPECT_FALSE(outcome.path);
  EXPECT_EQ(lines.last(), LINE_MAYBE_SENT);
}

TEST_F(ExecuteFixture, StartNeedsThisConnectionsVerifiedUpload) {
  auto a = agent();
  ASSERT_EQ(a->execute(job(300)).status, JobOutcome::succeeded);
  const std::string path = "local/" + job_id(300) + ".gcode";
  const std::string hash = sha256_hex(BODY);
  {
    Journal journal(a->journal_file());
    journal.record({.id = job_id(301),
                    .connection = OTHER,
                    .kind = "upload",
                    .hash = hash,
                    .recorded_ms = 0,
                    .bytes = {}});  // another connection's upload
    // Succeeded, with the very path and digest that the start will name, so the connection is the
    // only thing left to refuse it.
    journal.write_outcome(job_id(301), JobOutcome::succeeded, path);
    journal.record({.id = job_id(302),
                    .connection = CONNECTION,
                    .kind = "upload",
                    .hash = hash,
                    .recorded_ms = 0,
                    .bytes = {}});  // an upload that failed
    journal.write_outcome(job_id(302), JobOutcome::failed, std::nullopt);
  }
  // Each refused case departs from the matching one in a single point. The matching case must stay
  // last: the refused ones check that `starts` is empty, which no longer holds after a start has
  // gone out.
  struct {
    const char* name;
    Json job;
    PrinterState state;
    JobOutcome status;
  } cases[] = {
      {"other path", start_job(job_id(310), job_id(300), "local/other.gcode", hash),
       PrinterState::ready, JobOutcome::failed},
      {"other digest", start_job(job_id(311), job_id(300), path, std::string(64, 'f')),
       PrinterState::ready, JobOutcome::failed},
      {"other connection", start_job(job_id(312), job_id(301), path, hash), PrinterState::ready,
       JobOutcome::failed},
      {"failed upload", start_job(job_id(313), job_id(302), path, hash), PrinterState::ready,
       JobOutcome::failed},
      {"unknown parent", start_job(job_id(314), job_id(399), path, hash), PrinterState::ready,
       JobOutcome::failed},
      {"printer busy", start_job(job_id(315), job_id(300), path, hash), PrinterState::busy,
       JobOutcome::failed},
      {"expired", start_job(job_id(316), job_id(300), path, hash, PAST), PrinterState::ready,
       JobOutcome::failed},
      {"matching upload", start_job(job_id(317), job_id(300), path, hash), PrinterState::ready,
       JobOutcome::succeeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer->states = {c.state};
    Outcome outcome = a->execute(c.job);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == JobOutcome::failed) {
      EXPECT_TRUE(printer->starts.empty());
      EXPECT_EQ(lines.last(), c.state == PrinterState::busy ? LINE_NOT_SENT_BUSY : LINE_NOT_SENT);
    }
  }
  ASSERT_EQ(printer->starts.size(), 1u);
  EXPECT_EQ(printer->starts[0].first, path);
  // This kind is not given the digest with its start; an anycubic-lan start is, as a later test
  // checks.
  EXPECT_FALSE(printer->starts[0].second.sha256.has_value());
  EXPECT_EQ(lines.last(), LINE_STARTED);
  // Another start job for the same upload runs too on these kinds.
  EXPECT_EQ(a->execute(start_job(job_id(318), job_id(300), path, hash)).status,
            JobOutcome::succeeded);
  EXPECT_EQ(printer->starts.size(), 2u);
}

// A start asks the printer for the file first: one replaced there since its
// verified upload, or an upload whose size the journal does not know, is
// never started, and its job ends "failed" since nothing was sent.
TEST_F(ExecuteFixture, AStartOfAFileReplacedOnThePrinterEndsFailedWithNothingStarted) {
  // No scripted gateway here: the agent uses its real one against a fake OctoPrint, so the file
  // check runs over HTTP.
  fakes::FakeOctoPrint octoprint;
  TestAgent a(record("octoprint", cloud.origin(), octoprint.origin(), dir.path()), lines.sink(),
              dir.path(), AgentSeams{.wait = std::chrono::milliseconds(1)});
  const std::string hash = sha256_hex(BODY);
  ASSERT_EQ(a.execute(job(600)).status, JobOutcome::succeeded);
  const std::string path = job_id(600) + ".gcode";
  const std::string sizeless = job_id(602) + ".gcode";
  {
    Journal journal(a.journal_file());
    // Leaves `bytes` empty, the row of an upload whose size was never noted. The file itself is
    // put on the printer with the right contents, so the unknown size is the only reason to refuse
    // its start.
    journal.record({.id = job_id(602),
                    .connection = CONNECTION,
                    .kind = "upload",
                    .hash = hash,
                    .recorded_ms = 0,
                    .bytes = {}});
    journal.write_outcome(job_id(602), JobOutcome::succeeded, sizeless);
  }
  octoprint.add_file(sizeless, BODY);
  // Replaces the uploaded file with one 4 bytes longer, 29 instead of 25, under the same path.
  octoprint.add_file(path, BODY + "M84\n");

  for (const Json& start : {start_job(job_id(601), job_id(600), path, hash),
                            start_job(job_id(603), job_id(602), sizeless, hash)}) {
    SCOPED_TRACE(start["id"].get<std::string>());
    EXPECT_EQ(a.execute(start).status, JobOutcome::failed);
    EXPECT_EQ(lines.last(), kobra::FILE_NOT_IDENTIFIED);
  }
  EXPECT_TRUE(octoprint.started().empty());
  // Only the upload's own path may have seen anything but a GET, so the refused starts were
  // settled by reading alone.
  for (const auto& request : octoprint.requests()) {
    EXPECT_TRUE(request.method == "GET" || request.path == "/api/files/local") << request.target;
  }

  // With the 25 bytes back in place the same upload can be started. The start needs a new id,
  // since 601 is already in the journal as failed.
  octoprint.add_file(path, BODY);
  EXPECT_EQ(a.execute(start_job(job_id(604), job_id(600), path, hash)).status,
            JobOutcome::succeeded);
  EXPECT_EQ(octoprint.started(), std::vector<std::string>{path});
}

TEST_F(ExecuteFixture, KobraStartsEachUploadAtMostOnce) {
  auto a = agent("anycubic-lan");
  ASSERT_EQ(a->execute(job(400)).status, JobOutcome::succeeded);
  const std::string path = "local/" + job_id(400) + ".gcode";
  const std::string hash = sha256_hex(BODY);
  // The list in `slots` wins over `slot`: [1, 3] with slot 2 sends [1, 3]. An empty list falls
  // back to the single slot, so slot 2 sends [2]. A slot of true or 1.0 is not an integer and
  // sends no slots, rather than being turned into 1.
  struct {
    const char* name;
    Json slots;  // null: absent
    Json slot;
    Json sent;  // null: no slots sent
  } cases[] = {
      {"slots", Json::array({1, 3}), 2, Json::array({1, 3})},
      {"empty slots, integer slot", Json::array(), 2, Json::array({2})},
      {"slot true", nullptr, true, nullptr},
      {"slot 1.0", nullptr, 1.0, nullptr},
  };
  int n = 410;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own verified upload: one start per upload.
    std::string id = job_id(++n);
    ASSERT_EQ(a->execute(job(n)).status, JobOutcome::succeeded);
    // Uploads take 411 to 414 and their starts 511 to 514, clear of the ids 400, 420 and 421 that
    // are used around the loop.
    Json start = start_job(job_id(n + 100), id, "local/" + id + ".gcode", hash);
    if (!c.slots.is_null()) start["slots"] = c.slots;
    start["slot"] = c.slot;
    ASSERT_EQ(a->execute(start).status, JobOutcome::succeeded);
    const StartOptions& sent = printer->starts.back().second;
    EXPECT_EQ(sent.slots.has_value(), !c.sent.is_null());
    if (sent.slots) {
      EXPECT_EQ(*sent.slots, c.sent);
    }
    // The digest and the expiry travel with the start for this kind, so its gateway can check both
    // again just before it sends.
    EXPECT_EQ(sent.sha256, hash);
    EXPECT_EQ(sent.expires, parse_expiry(FUTURE));
  }
  auto starts = printer->starts.size();
  ASSERT_EQ(a->execute(start_job(job_id(420), job_id(400), path, hash)).status,
            JobOutcome::succeeded);
  // A new job id for an upload that was already started, so the answer does not come from this
  // job's own row. It ends unknown with nothing sent: the count rises by one for the two jobs
  // together.
  Outcome second = a->execute(start_job(job_id(421), job_id(400), path, hash));
  EXPECT_EQ(second.status, JobOutcome::unknown);
  EXPECT_EQ(lines.last(), LINE_MAYBE_SENT);
  EXPECT_EQ(printer->starts.size(), starts + 1);
}

// A start that a read-only check refuses, before its mark, sends nothing:
// the job ends "failed" and the upload's one start on a Kobra X is still
// unused. Once a start's mark is made, that start is the upload's only one.
TEST_F(ExecuteFixture, AKobraStartRefusedBeforeItsMarkLeavesTheUploadStartable) {
  auto a = agent("anycubic-lan");
  ASSERT_EQ(a->execute(job(430)).status, JobOutcome::succeeded);
  const std::string path = "local/" + job_id(430) + ".gcode";
  const std::string hash = sha256_hex(BODY);
  // The three starts use different ids, since the journal would answer a repeated one. Only the
  // middle one gets through: the refusal leaves the upload's single start unused, the second uses
  // it up, and the third is then held back as unknown.
  printer->start_refused = true;
  EXPECT_EQ(a->execute(start_job(job_id(431), job_id(430), path, hash)).status, JobOutcome::failed);
  EXPECT_EQ(lines.last(), LINE_NOT_SENT);
  printer->start_refused = false;
  EXPECT_EQ(a->execute(start_job(job_id(432), job_id(430), path, hash)).status,
            JobOutcome::succeeded);
  EXPECT_EQ(a->execute(start_job(job_id(433), job_id(430), path, hash)).status,
            JobOutcome::unknown);
  EXPECT_EQ(printer->starts.size(), 1u);
}

// A printer that no longer holds the uploaded file, found by the gateway's
// own check right before its start request (as a Kobra X start checks the
// file again), names the file, not the connection; nothing is started.
TEST_F(ExecuteFixture, AFileTheGatewaysOwnCheckCannotFindIsNamedInTheJobLine) {
  auto a = agent("anycubic-lan");
  ASSERT_EQ(a->execute(job(460)).status, JobOutcome::succeeded);
  // Set only after the upload has succeeded, so that it meets the start alone. The agent takes its
  // status line from the error's cause here, where a plain refusal gives LINE_NOT_SENT.
  printer->checking = [] {
    throw ConnectorError(FailureCode::file_not_identified, kobra::FILE_NOT_IDENTIFIED);
  };
  const std::string path = "local/" + job_id(460) + ".gcode";
  EXPECT_EQ(a->execute(start_job(job_id(461), job_id(460), path, sha256_hex(BODY))).status,
            JobOutcome::failed);
  EXPECT_EQ(lines.last(), kobra::FILE_NOT_IDENTIFIED);
  EXPECT_TRUE(printer->starts.empty());
}

// A stop or the job's expiry that comes while the gateway still checks
// (the steps before its one request that may change the printer) refuses
// that request at its mark: nothing is sent and the job ends "failed", with
// the line of its cause.
TEST_F(ExecuteFixture, AStopOrExpiryDuringTheGatewaysChecksSendsNothing) {
  struct Case {
    const char* name;
    bool upload;
    bool stop;  // else the job expires
    const char* line;
  };
  int n = 440;
  for (const Case& c : {Case{"upload stopped", true, true, LINE_NOT_SENT_STOPPED},
                        Case{"upload expired", true, false, LINE_NOT_SENT},
                        Case{"start stopped", false, true, LINE_NOT_SENT_STOPPED},
                        Case{"start expired", false, false, LINE_NOT_SENT}}) {
    SCOPED_TRACE(c.name);
    // Held by shared pointer because both the agent's clock and the hook kept in `printer` use it,
    // and atomic because it is changed while a job runs.
    auto late = std::make_shared<std::atomic<bool>>(false);
    TestAgent a(record("anycubic-lan", cloud.origin(), "", dir.path(), true), lines.sink(),
                dir.path(),
                AgentSeams{.make_gateway = scripted(printer),
                           .clock =
                               [late] {
                                 // Some 2000 years ahead, so the job counts as expired whatever
                                 // date FUTURE holds.
                                 return wall_now() + (*late ? std::chrono::hours(24 * 365 * 2000)
                                                            : std::chrono::hours(0));
                               },
                           .resume_pause = std::chrono::milliseconds(1)});
    printer->uploads.clear();
    printer->starts.clear();
    // No hook during the parent upload, which has to succeed before the start cases have anything
    // to start.
    printer->checking = {};
    const std::string parent = job_id(n++);
    ASSERT_EQ(a.execute(job(n - 1)).status, JobOutcome::succeeded);
    // Drops the parent's upload, so that an empty list at the end means that the job under test
    // sent nothing.
    printer->uploads.clear();
    // Acts in the middle of the job: the agent's first checks have passed by now, and only the one
    // made at the mark can still notice the stop or the expiry.
    printer->checking = [&a, &c, late] {
      if (c.stop) {
        a.stop.set();
      } else {
        *late = true;
      }
    };
    Json j = c.upload
                 ? job(n++)
                 : start_job(job_id(n++), parent, "local/" + parent + ".gcode", sha256_hex(BODY));
    EXPECT_EQ(a.execute(j).status, JobOutcome::failed);
    EXPECT_EQ(lines.last(), c.line);
    EXPECT_TRUE(printer->uploads.empty());
    EXPECT_TRUE(printer->starts.empty());
    // The hook refers to this round's agent and case, so it must be gone before they are.
    printer->checking = {};
  }
}

TEST_F(ExecuteFixture, BambuConnectTakesTheFileUnderItsOwnNameAndRefusesStarts) {
  auto a = agent("bambu-connect");
  Outcome outcome = a->execute(job(500));
  EXPECT_EQ(outcome.status, JobOutcome::succeeded);
  EXPECT_EQ(printer->uploads.at(0).first, job_id(500) + ".gcode.3mf");
  EXPECT_EQ(lines.last(), LINE_BAMBU_SENT);
  printer->start_fails = true;
  // `value()` throws if the upload gave no path, so the test ends here rather than starting an
  // empty one.
  auto path = outcome.path.value();
  EXPECT_EQ(a->execute(start_job(job_id(501), job_id(500), path, sha256_hex(BODY))).status,
            JobOutcome::unknown);
}

#ifdef __linux__
// A file larger than a small computer's spare memory never sits in the
// cache whole while it downloads: what is written leaves it a few MiB
// behind, and the verified file is the stored one.
TEST_F(ExecuteFixture, ADownloadHoldsAFewMebibytesOfTheFileInTheCacheAtMost) {
  // In tmpfs the cached pages are the file itself, so they cannot be dropped and the measurement
  // would mean nothing.
  if (test::in_memory(dir.path())) GTEST_SKIP() << "the temporary folder is in memory (tmpfs)";
  // Twelve windows against the five allowed below, so a download that kept the whole file cached
  // would clearly exceed the limit.
  const std::int64_t size = 12 * DropBehind::WINDOW;
  std::string file(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < file.size(); i += 512) file[i] = static_cast<char>(i / 512 * 31);
  storage.set_content(file);
  const auto destination = dir.path() / "job.gcode";
  std::size_t held = 0;
  // Measures during the download, at each progress report, and keeps the highest count. A look
  // afterwards would miss a peak in between.
  ProgressReporter progress([&](const TransferProgress& p) {
    if (p.step == TransferProgress::Step::downloading) {
      held = std::max(held, test::cached_pages(destination));
    }
  });
  StopFlag stop;
  download_job_file(parse_job(upload_job(job_id(700), url(), size, sha256_hex(file))),
                    record("octoprint", cloud.origin(), "", dir.path(), true), destination, stop,
                    DownloadSettings{}, &progress);
  EXPECT_EQ(std::filesystem::file_size(destination), static_cast<std::uintmax_t>(size));
  // Shows that the measurement saw the file at all: with a count of zero the upper limit would
  // hold for the wrong reason.
  EXPECT_GT(held, 0u);
  // The writer's lag, the window on its way to the disk and the one filling.
  EXPECT_LE(held, test::pages_of(5 * DropBehind::WINDOW)) << "of " << test::pages_of(size);
}
#endif

TEST(VerifiedDownload, SelfSignedServerIsRefused) {
  TempDir dir;
  auto cert = platform::path_text(dir.path() / "cert.pem"),
       key = platform::path_text(dir.path() / "key.pem");
  // A self-signed certificate: the test authority's own.
  const fakes::TestAuthority self_signed("127.0.0.1");
  fakes::write_text(dir.path() / "cert.pem", self_signed.own().cert_pem);
  fakes::write_text(dir.path() / "key.pem", self_signed.own().key_pem);
  fakes::HttpServer server(cert, key);
  FakeStorage storage(server, LOCAL);
  storage.set_content(BODY);
  server.start();
  auto printer = std::make_shared<ScriptedGateway::Shared>();
  Lines lines;
  TestAgent agent(record("octoprint", server.origin(), "", dir.path(), true), lines.sink(),
                  dir.path(), AgentSeams{.make_gateway = scripted(printer)});
  Outcome outcome = agent.execute(
      upload_job(job_id(600), server.origin() + LOCAL + "?f=1", BODY.size(), sha256_hex(BODY)));
  EXPECT_EQ(outcome.status, JobOutcome::failed);
  // The certificate is refused in the TLS handshake, before any HTTP request, so the download
  // address with its query is never sent to that server.
  EXPECT_EQ(storage.request_count(), 0u);
  EXPECT_TRUE(printer->uploads.empty());
}

}  // namespace
}  // namespace vx::test
