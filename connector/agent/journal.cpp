#include "journal.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/handles.h"
#include "core/platform.h"

#include <sqlite3.h>

#include <array>
#include <initializer_list>
#include <span>
#include <utility>
#include <variant>

namespace vx {
namespace {

// The migrations, in order: the file's user_version counts those it has
// had. Only ever add to the end; a statement, once released, never changes.
// Each migration's statements live in an array of static storage, so that
// the table never refers to a temporary.
// 1: the tables as the journal had them before it carried a version. A
// journal of that time may lack the later ones; "if not exists" leaves those
// it holds as they are.
constexpr const char* MIGRATION_1[] = {
    "create table if not exists jobs (id text primary key, connection text, kind text, "
    "hash text, path text, status text)",
    "create table if not exists unreported (id text primary key)",
    "create table if not exists job_details (id text primary key, recorded integer, bytes "
    "integer)",
    // A job recorded and not yet finished; `sending` is 1 once a request
    // of it may have left for the printer.
    "create table if not exists open_jobs (id text primary key, sending integer not null)",
    "create table if not exists kobra_starts (parent text primary key)",
};
// 2: the file a job concerns as the printer has it: the one a start names,
// and for an upload the size the printer stated it stored (a printer may
// rewrite a slice as it takes it).
constexpr const char* MIGRATION_2[] = {
    "create table if not exists job_files (id text primary key, path text, printer_bytes "
    "integer)",
};
constexpr std::array<std::span<const char* const>, 2> MIGRATIONS = {{
    std::span<const char* const>(MIGRATION_1),
    std::span<const char* const>(MIGRATION_2),
}};

// The journal's statements, exactly as the program runs them.
constexpr const char* SELECT_JOB = "select status, path from jobs where id = ?";
constexpr const char* INSERT_JOB =
    "insert into jobs (id, connection, kind, hash, path, status) values (?, ?, ?, ?, null, "
    "'unknown')";
constexpr const char* INSERT_DETAILS =
    "insert into job_details (id, recorded, bytes) values (?, ?, ?)";
constexpr const char* INSERT_OPEN = "insert into open_jobs (id, sending) values (?, 0)";
constexpr const char* SELECT_UPLOAD =
    "select jobs.path, job_details.bytes, job_files.printer_bytes from jobs left join job_details "
    "on job_details.id = jobs.id left join job_files on job_files.id = jobs.id where jobs.id = ? "
    "and jobs.connection = ? and jobs.kind = 'upload' and jobs.hash = ? and jobs.status = "
    "'succeeded'";
constexpr const char* INSERT_FILE =
    "insert or replace into job_files (id, path, printer_bytes) values (?, ?, ?)";
constexpr const char* SELECT_FACTS =
    "select jobs.kind, job_details.bytes, job_files.path from jobs left join job_details on "
    "job_details.id = jobs.id left join job_files on job_files.id = jobs.id where jobs.id = ?";
constexpr const char* INSERT_KOBRA = "insert into kobra_starts (parent) values (?)";
constexpr const char* UPDATE_JOB = "update jobs set status = ?, path = ? where id = ?";
constexpr const char* SELECT_RECENT =
    "select jobs.id, jobs.kind, jobs.status, job_details.recorded, job_details.bytes from jobs "
    "left join job_details on job_details.id = jobs.id order by jobs.rowid desc limit ?";
constexpr const char* INSERT_UNREPORTED = "insert or ignore into unreported (id) values (?)";
constexpr const char* SELECT_UNREPORTED =
    "select jobs.id, jobs.status, jobs.path from unreported join jobs on jobs.id = unreported.id "
    "where jobs.connection = ? order by unreported.rowid";
constexpr const char* DELETE_UNREPORTED = "delete from unreported where id = ?";
constexpr const char* MARK_SENDING = "update open_jobs set sending = 1 where id = ?";
constexpr const char* DELETE_OPEN = "delete from open_jobs where id = ?";
constexpr const char* SELECT_OPEN = "select id, sending from open_jobs order by rowid";
constexpr const char* SETTLE_JOB =
    "update jobs set status = ?, path = null where id = ? and status = 'unknown'";
// Parameters: recorded before (ms), a succeeded upload recorded before (ms),
// the newest jobs kept whatever their age.
constexpr const char* PRUNE_JOBS =
    "delete from jobs where id in (select jobs.id from jobs join job_details on job_details.id = "
    "jobs.id where job_details.recorded < ?1 and not (jobs.kind = 'upload' and jobs.status = "
    "'succeeded' and job_details.recorded >= ?2)) and rowid not in (select rowid from jobs order "
    "by rowid desc limit ?3) and id not in (select id from unreported) and id not in (select id "
    "from open_jobs)";
constexpr const char* PRUNE_DETAILS =
    "delete from job_details where id not in (select id from jobs)";
constexpr const char* PRUNE_STARTS =
    "delete from kobra_starts where parent not in (select id from jobs)";
constexpr const char* PRUNE_FILES = "delete from job_files where id not in (select id from jobs)";

// Every statement the program runs on the tables: a journal whose tables
// cannot take one of them has another shape than this connector's.
constexpr const char* TABLE_STATEMENTS[] = {
    SELECT_JOB,        INSERT_JOB,    INSERT_DETAILS, INSERT_OPEN,       SELECT_UPLOAD,
    INSERT_KOBRA,      UPDATE_JOB,    SELECT_RECENT,  INSERT_UNREPORTED, SELECT_UNREPORTED,
    DELETE_UNREPORTED, MARK_SENDING,  DELETE_OPEN,    SELECT_OPEN,       SETTLE_JOB,
    PRUNE_JOBS,        PRUNE_DETAILS, PRUNE_STARTS,   INSERT_FILE,       SELECT_FACTS,
    PRUNE_FILES,
};

constexpr std::array<std::pair<JournalStep, std::string_view>, 32> STEP_NAMES = {{
    {JournalStep::read_version, "read_version"},
    {JournalStep::begin_migration, "begin_migration"},
    {JournalStep::migrate, "migrate"},
    {JournalStep::write_version, "write_version"},
    {JournalStep::commit_migration, "commit_migration"},
    {JournalStep::find_job, "find_job"},
    {JournalStep::begin_record, "begin_record"},
    {JournalStep::insert_job, "insert_job"},
    {JournalStep::insert_details, "insert_details"},
    {JournalStep::insert_open, "insert_open"},
    {JournalStep::insert_file, "insert_file"},
    {JournalStep::commit_record, "commit_record"},
    {JournalStep::read_recent, "read_recent"},
    {JournalStep::find_upload, "find_upload"},
    {JournalStep::read_facts, "read_facts"},
    {JournalStep::reserve_start, "reserve_start"},
    {JournalStep::mark_sending, "mark_sending"},
    {JournalStep::read_open, "read_open"},
    {JournalStep::begin_settle, "begin_settle"},
    {JournalStep::settle_job, "settle_job"},
    {JournalStep::begin_outcome, "begin_outcome"},
    {JournalStep::write_outcome, "write_outcome"},
    {JournalStep::write_file, "write_file"},
    {JournalStep::insert_unreported, "insert_unreported"},
    {JournalStep::delete_open, "delete_open"},
    {JournalStep::commit, "commit"},
    {JournalStep::rollback, "rollback"},
    {JournalStep::read_unreported, "read_unreported"},
    {JournalStep::delete_unreported, "delete_unreported"},
    {JournalStep::read_synchronous, "read_synchronous"},
    {JournalStep::prune, "prune"},
    {JournalStep::verify, "verify"},
}};

// What SQLite's answer says of the file: damage and a lock held too long
// are problems of the journal itself; anything else (a full disk, a failed
// write) may pass, and is a plain storage failure.
std::optional<JournalProblem> problem_of(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return JournalProblem::damaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return JournalProblem::locked;
    default:
      return std::nullopt;
  }
}

[[noreturn]] void fail(sqlite3* db, const char* what) {
  if (db != nullptr) {
    if (std::optional<JournalProblem> problem = problem_of(sqlite3_extended_errcode(db))) {
      throw JournalUnusableError(*problem);
    }
  }
  throw StorageError(std::string("Transfer journal: ") + what + ": " +
                     (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A value bound to a statement's parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

Value optional_value(const std::optional<std::int64_t>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// A path as stored: a text, or null.
Value path_value(const std::optional<std::string>& path) {
  return path ? Value(std::string_view(*path)) : Value(nullptr);
}

}  // namespace

const char* journal_problem_line(JournalProblem problem) {
  switch (problem) {
    case JournalProblem::damaged:
      return JOURNAL_DAMAGED;
    case JournalProblem::newer:
      return JOURNAL_NEWER;
    case JournalProblem::not_a_file:
      return JOURNAL_NOT_A_FILE;
    case JournalProblem::locked:
      return JOURNAL_LOCKED;
    case JournalProblem::unreadable:
      break;
  }
  return JOURNAL_CANNOT_OPEN;
}

JournalUnusableError::JournalUnusableError(JournalProblem problem)
    : StorageError(journal_problem_line(problem), FailureCode::journal_unusable,
                   LineClass::trouble),
      problem_(problem) {}

std::string_view journal_step_name(JournalStep step) {
  for (const auto& [s, name] : STEP_NAMES) {
    if (s == step) return name;
  }
  return "?";
}

std::optional<JournalStep> journal_step_named(std::string_view name) {
  for (const auto& [step, n] : STEP_NAMES) {
    if (n == name) return step;
  }
  return std::nullopt;
}

int journal_schema_version() {
  return static_cast<int>(MIGRATIONS.size());
}

// One prepared statement with its parameters bound in order.
class Journal::Statement {
 public:
  Statement(Journal& journal, JournalStep step, const char* sql,
            std::initializer_list<Value> params = {})
      : db_(journal.db_.get()), hook_(journal.before_step_), step_(step) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db_, "prepare");
    stmt_.reset(raw);
    int index = 1;
    for (const Value& p : params) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(p)) {
        rc = sqlite3_bind_null(raw, index);
      } else if (const auto* number = std::get_if<std::int64_t>(&p)) {
        rc = sqlite3_bind_int64(raw, index, *number);
      } else {
        auto text = std::get<std::string_view>(p);
        rc = sqlite3_bind_text(raw, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail(db_, "bind");
      ++index;
    }
  }

  // True while a row is available.
  bool step() {
    if (hook_ && !hook_(step_)) throw StorageError("Transfer journal: step: disk I/O error");
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }

  void run() {
    while (step()) {
    }
  }

  std::optional<std::string> text(int i) const {
    if (sqlite3_column_type(stmt_.get(), i) != SQLITE_TEXT) return std::nullopt;
    const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    int size = sqlite3_column_bytes(stmt_.get(), i);
    return std::string(chars ? chars : "", static_cast<std::size_t>(size));
  }

  std::optional<std::int64_t> integer(int i) const {
    if (sqlite3_column_type(stmt_.get(), i) != SQLITE_INTEGER) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), i));
  }

  // An outcome as stored; anything but one of the outcomes' words reads as
  // "unknown" (nothing is known of it).
  JobOutcome status(int i) const {
    auto value = text(i);
    return value ? job_outcome_named(*value).value_or(JobOutcome::unknown) : JobOutcome::unknown;
  }

  // A kind as stored: the service's word for it, and the kind it names, if
  // it is one the connector carries out.
  std::optional<JobKind> kind(int i) const {
    auto value = text(i);
    return value ? job_kind_named(*value) : std::nullopt;
  }

 private:
  sqlite3* db_;
  const JournalStepHook& hook_;
  JournalStep step_;
  Handle<sqlite3_stmt, sqlite3_finalize> stmt_;
};

void Journal::Close::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

Journal::Journal(const std::filesystem::path& file, JournalStepHook before_step)
    : before_step_(std::move(before_step)) {
  // Only a plain file, or none: a link is never followed (it could lead the
  // journal's writes, and its mode, anywhere), and a pipe would hang the open.
  std::error_code error;
  const std::filesystem::file_status found = std::filesystem::symlink_status(file, error);
  const bool existed = std::filesystem::exists(found);
  if (existed && !std::filesystem::is_regular_file(found)) {
    throw JournalUnusableError(JournalProblem::not_a_file);
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    throw JournalUnusableError(JournalProblem::unreadable);
  }
  try {
    sqlite3* raw = nullptr;
    // SQLite takes file names as UTF-8 on every platform.
    const std::u8string name = file.u8string();
    int rc = sqlite3_open_v2(
        reinterpret_cast<const char*>(name.c_str()), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    // Even a failed open hands back a handle to release.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      if (problem_of(rc)) fail(raw, "open");
      throw JournalUnusableError(JournalProblem::unreadable);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(JOURNAL_BUSY_WAIT.count()));
    // In rollback mode a commit ends by deleting the hot journal; only EXTRA
    // also syncs the folder after that, so that a power cut right after a
    // commit cannot roll the row back and let a job run twice.
    if (sqlite3_exec(raw, "pragma synchronous=EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(raw, "synchronous");
    }
    // A newer connector's journal is left exactly as it is.
    const int version = schema_version();
    if (version > journal_schema_version()) throw JournalUnusableError(JournalProblem::newer);
    if (version >= journal_schema_version()) {
      check_shape();
    } else {
      migrate(version);
    }
    // The journal names the jobs and files of this user's printer; SQLite
    // gives its rollback journals the same mode. A file refused above keeps
    // its own.
    platform::restrict_to_owner(file);
  } catch (...) {
    // Only an empty file is ours to remove: another connection may have
    // created the journal meanwhile and written to it.
    db_.reset();
    std::error_code ignored;
    if (!existed &&
        std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ignored)) &&
        std::filesystem::file_size(file, ignored) == 0) {
      std::filesystem::remove(file, ignored);
    }
    throw;
  }
}

Journal::~Journal() = default;

int Journal::schema_version() {
  Statement s(*this, JournalStep::read_version, "pragma user_version");
  if (!s.step()) fail(db_.get(), "user_version");
  return static_cast<int>(s.integer(0).value_or(0));
}

void Journal::migrate(int version) {
  // Up to date, as nearly every open finds it: nothing is written.
  if (version >= journal_schema_version()) return;
  transaction(JournalStep::begin_migration, "begin immediate", JournalStep::commit_migration,
              "commit", [&] {
                // Another connection may have migrated while this one waited.
                const int from = schema_version();
                for (int i = from; i < journal_schema_version(); ++i) {
                  for (const char* sql : MIGRATIONS[static_cast<std::size_t>(i)]) {
                    Statement(*this, JournalStep::migrate, sql).run();
                  }
                }
                if (from < journal_schema_version()) {
                  const std::string set =
                      "pragma user_version = " + std::to_string(journal_schema_version());
                  Statement(*this, JournalStep::write_version, set.c_str()).run();
                }
                // Tables of another shape that "if not exists" left alone:
                // the migration is rolled back, and the file stays as it was.
                check_shape();
              });
}

void Journal::check_shape() {
  for (const char* sql : TABLE_STATEMENTS) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr);
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) {
      if (problem_of(rc)) fail(db_.get(), "prepare");
      throw JournalUnusableError(JournalProblem::damaged);
    }
  }
}

void Journal::transaction(JournalStep begin, const char* begin_sql, JournalStep commit,
                          const char* commit_sql, const std::function<void()>& work) {
  Statement(*this, begin, begin_sql).run();
  try {
    work();
    Statement(*this, commit, commit_sql).run();
  } catch (...) {
    // A failed commit may already have ended the transaction, which makes
    // this a no-op; the rows stay as they were.
    sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
    throw;
  }
}

void Journal::verify() {
  Statement s(*this, JournalStep::verify, "pragma quick_check");
  // One row "ok" when every page is sound, else a row per fault.
  if (!s.step() || s.text(0) != std::optional<std::string>("ok")) {
    throw JournalUnusableError(JournalProblem::damaged);
  }
}

int Journal::prune(std::int64_t now_ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::int64_t before = now_ms - duration_cast<milliseconds>(JOURNAL_KEEP_AGE).count();
  const std::int64_t uploads_before =
      now_ms - duration_cast<milliseconds>(JOURNAL_KEEP_UPLOADS).count();
  int pruned = 0;
  transaction(JournalStep::prune, "begin immediate", JournalStep::commit, "commit", [&] {
    Statement(*this, JournalStep::prune, PRUNE_JOBS,
              {before, uploads_before, std::int64_t{RECENT_JOBS_SHOWN}})
        .run();
    pruned = sqlite3_changes(db_.get());
    Statement(*this, JournalStep::prune, PRUNE_DETAILS).run();
    Statement(*this, JournalStep::prune, PRUNE_STARTS).run();
    Statement(*this, JournalStep::prune, PRUNE_FILES).run();
  });
  return pruned;
}

int Journal::synchronous() {
  Statement s(*this, JournalStep::read_synchronous, "pragma synchronous");
  if (!s.step()) fail(db_.get(), "synchronous");
  return static_cast<int>(s.integer(0).value_or(-1));
}

std::optional<JournalRow> Journal::find(const std::string& id) {
  Statement s(*this, JournalStep::find_job, SELECT_JOB, {id});
  if (!s.step()) return std::nullopt;
  return JournalRow{s.status(0), s.text(1)};
}

void Journal::record(const JobRecord& job) {
  // A savepoint rather than "begin": the row and its details commit together.
  transaction(JournalStep::begin_record, "savepoint job_record", JournalStep::commit_record,
              "release job_record", [&] {
                Statement(*this, JournalStep::insert_job, INSERT_JOB,
                          {job.id, job.connection, job.kind, job.hash})
                    .run();
                Statement(*this, JournalStep::insert_details, INSERT_DETAILS,
                          {job.id, job.recorded_ms, optional_value(job.bytes)})
                    .run();
                Statement(*this, JournalStep::insert_open, INSERT_OPEN, {job.id}).run();
                if (job.file) {
                  Statement(*this, JournalStep::insert_file, INSERT_FILE,
                            {job.id, *job.file, nullptr})
                      .run();
                }
              });
}

std::vector<RecentJob> Journal::recent(int limit) {
  Statement s(*this, JournalStep::read_recent, SELECT_RECENT, {std::int64_t{limit}});
  std::vector<RecentJob> out;
  while (s.step()) {
    RecentJob job;
    job.id = s.text(0).value_or("");
    job.kind = s.kind(1);
    job.kind_word = s.text(1).value_or("");
    job.status = s.status(2);
    job.recorded_ms = s.integer(3);
    job.bytes = s.integer(4);
    out.push_back(std::move(job));
  }
  return out;
}

std::optional<UploadRecord> Journal::find_upload(const std::string& id,
                                                 const std::string& connection,
                                                 const std::string& hash) {
  Statement s(*this, JournalStep::find_upload, SELECT_UPLOAD, {id, connection, hash});
  if (!s.step()) return std::nullopt;
  auto path = s.text(0);
  if (!path) return std::nullopt;
  return UploadRecord{std::move(*path), s.integer(1), s.integer(2)};
}

std::optional<JobFacts> Journal::job_facts(const std::string& id) {
  Statement s(*this, JournalStep::read_facts, SELECT_FACTS, {id});
  if (!s.step()) return std::nullopt;
  return JobFacts{s.kind(0), s.integer(1), s.text(2)};
}

void Journal::reserve_kobra_start(const std::string& parent) {
  Statement(*this, JournalStep::reserve_start, INSERT_KOBRA, {parent}).run();
}

void Journal::write_outcome(const std::string& id, JobOutcome status,
                            const std::optional<std::string>& path,
                            std::optional<std::int64_t> printer_bytes) {
  transaction(JournalStep::begin_outcome, "begin immediate", JournalStep::commit, "commit", [&] {
    Statement(*this, JournalStep::write_outcome, UPDATE_JOB,
              {wire_name(status), path_value(path), id})
        .run();
    if (printer_bytes) {
      Statement(*this, JournalStep::write_file, INSERT_FILE, {id, path_value(path), *printer_bytes})
          .run();
    }
    Statement(*this, JournalStep::insert_unreported, INSERT_UNREPORTED, {id}).run();
    Statement(*this, JournalStep::delete_open, DELETE_OPEN, {id}).run();
  });
}

void Journal::mark_sending(const std::string& id) {
  Statement(*this, JournalStep::mark_sending, MARK_SENDING, {id}).run();
}

int Journal::settle_open_jobs() {
  // Read before any transaction: a start with nothing open writes nothing.
  // Only the folder's one connector calls this, so nothing opens meanwhile.
  std::vector<std::pair<std::string, bool>> open;
  {
    Statement s(*this, JournalStep::read_open, SELECT_OPEN);
    while (s.step()) {
      auto id = s.text(0);
      if (!id) continue;
      auto sending = s.integer(1);
      open.emplace_back(std::move(*id), !sending || *sending != 0);
    }
  }
  if (open.empty()) return 0;
  transaction(JournalStep::begin_settle, "begin immediate", JournalStep::commit, "commit", [&] {
    for (const auto& [id, sending] : open) {
      Statement(*this, JournalStep::settle_job, SETTLE_JOB,
                {wire_name(sending ? JobOutcome::unknown : JobOutcome::failed), id})
          .run();
      Statement(*this, JournalStep::insert_unreported, INSERT_UNREPORTED, {id}).run();
      Statement(*this, JournalStep::delete_open, DELETE_OPEN, {id}).run();
    }
  });
  return static_cast<int>(open.size());
}

void Journal::mark_unreported(const std::string& id) {
  Statement(*this, JournalStep::insert_unreported, INSERT_UNREPORTED, {id}).run();
}

std::vector<UnreportedOutcome> Journal::unreported(const std::string& connection) {
  Statement s(*this, JournalStep::read_unreported, SELECT_UNREPORTED, {connection});
  std::vector<UnreportedOutcome> out;
  while (s.step()) out.push_back({s.text(0).value_or(""), s.status(1), s.text(2)});
  return out;
}

void Journal::mark_reported(const std::string& id) {
  Statement(*this, JournalStep::delete_unreported, DELETE_UNREPORTED, {id}).run();
}

namespace {

// Something is where the journal of `directory` would be (a link counts).
bool journal_present(const std::filesystem::path& directory) {
  std::error_code ignored;
  return std::filesystem::exists(
      std::filesystem::symlink_status(directory / JOURNAL_FILE, ignored));
}

}  // namespace

std::vector<RecentJob> read_recent_jobs(const std::filesystem::path& directory) {
  if (!journal_present(directory)) return {};
  return Journal(directory / JOURNAL_FILE).recent(RECENT_JOBS_SHOWN);
}

JournalCondition check_journal(const std::filesystem::path& directory) {
  JournalCondition condition;
  condition.present = journal_present(directory);
  if (!condition.present) return condition;
  try {
    Journal(directory / JOURNAL_FILE).verify();
  } catch (const JournalUnusableError& error) {
    condition.problem = error.problem();
  } catch (...) {
    condition.problem = JournalProblem::unreadable;
  }
  return condition;
}

std::string set_journal_aside(const std::filesystem::path& directory) {
  const JournalCondition condition = check_journal(directory);
  // A lock is another program's to end; the file itself is sound.
  if (!condition.problem || *condition.problem == JournalProblem::locked) {
    throw ConnectorError(JOURNAL_IN_ORDER);
  }
  // Named by when it was set aside, so that the names sort in order.
  std::string aside = std::string(JOURNAL_FILE) + ".set-aside-" +
                      format_time(wall_now(), "%Y%m%d-%H%M%S", TimeZone::utc);
  std::error_code error;
  // A rollback journal left beside it belongs to the old file: with the new
  // one it would be read as that one's.
  const std::filesystem::path rollback = directory / (std::string(JOURNAL_FILE) + "-journal");
  if (std::filesystem::exists(std::filesystem::symlink_status(rollback, error))) {
    std::filesystem::rename(rollback, directory / (aside + "-journal"), error);
    if (error) throw StorageError("The job history could not be set aside: " + error.message());
  }
  // A rename moves a link itself, never what it points to.
  std::filesystem::rename(directory / JOURNAL_FILE, directory / aside, error);
  if (error) throw StorageError("The job history could not be set aside: " + error.message());
  return aside;
}

}  // namespace vx
