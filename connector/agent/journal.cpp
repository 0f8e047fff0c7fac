#include "journal.h"

#include "core/errors.h"
#include "core/handles.h"

#include <sqlite3.h>

#include <array>
#include <initializer_list>
#include <utility>
#include <variant>

namespace vx {
namespace {

// The migrations, in order: the file's user_version counts those it has
// had. Only ever add to the end; a statement, once released, never changes.
struct Migration {
  std::initializer_list<const char*> statements;
};
const std::array MIGRATIONS = {
    // 1: the tables as the journal had them before it carried a version. A
    // journal of that time may lack the later ones; "if not exists" leaves
    // those it holds as they are.
    Migration{{
        "create table if not exists jobs (id text primary key, connection text, kind text, "
        "hash text, path text, status text)",
        "create table if not exists unreported (id text primary key)",
        "create table if not exists job_details (id text primary key, recorded integer, bytes "
        "integer)",
        // A job recorded and not yet finished; `sending` is 1 once a request
        // of it may have left for the printer.
        "create table if not exists open_jobs (id text primary key, sending integer not null)",
        "create table if not exists kobra_starts (parent text primary key)",
    }},
};

// The journal's statements, exactly as the program runs them.
constexpr const char* SELECT_JOB = "select status, path from jobs where id = ?";
constexpr const char* INSERT_JOB =
    "insert into jobs (id, connection, kind, hash, path, status) values (?, ?, ?, ?, null, "
    "'unknown')";
constexpr const char* INSERT_DETAILS =
    "insert into job_details (id, recorded, bytes) values (?, ?, ?)";
constexpr const char* INSERT_OPEN = "insert into open_jobs (id, sending) values (?, 0)";
constexpr const char* SELECT_UPLOAD =
    "select jobs.path, job_details.bytes from jobs left join job_details on job_details.id = "
    "jobs.id where jobs.id = ? and jobs.connection = ? and jobs.kind = 'upload' and jobs.hash = ? "
    "and jobs.status = 'succeeded'";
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

constexpr std::array<std::pair<JournalStep, std::string_view>, 27> STEP_NAMES = {{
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
    {JournalStep::commit_record, "commit_record"},
    {JournalStep::read_recent, "read_recent"},
    {JournalStep::find_upload, "find_upload"},
    {JournalStep::reserve_start, "reserve_start"},
    {JournalStep::mark_sending, "mark_sending"},
    {JournalStep::read_open, "read_open"},
    {JournalStep::begin_settle, "begin_settle"},
    {JournalStep::settle_job, "settle_job"},
    {JournalStep::begin_outcome, "begin_outcome"},
    {JournalStep::write_outcome, "write_outcome"},
    {JournalStep::insert_unreported, "insert_unreported"},
    {JournalStep::delete_open, "delete_open"},
    {JournalStep::commit, "commit"},
    {JournalStep::rollback, "rollback"},
    {JournalStep::read_unreported, "read_unreported"},
    {JournalStep::delete_unreported, "delete_unreported"},
    {JournalStep::read_synchronous, "read_synchronous"},
}};

[[noreturn]] void fail(sqlite3* db, const char* what) {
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
  std::error_code ignored;
  const bool existed = std::filesystem::exists(file, ignored);
  try {
    sqlite3* raw = nullptr;
    // SQLite takes file names as UTF-8 on every platform.
    const std::u8string name = file.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // Even a failed open hands back a handle to release.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      throw StorageError(std::string("Transfer journal: open: ") +
                         (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(JOURNAL_BUSY_WAIT.count()));
    // In rollback mode a commit ends by deleting the hot journal; only EXTRA
    // also syncs the folder after that, so that a power cut right after a
    // commit cannot roll the row back and let a job run twice.
    if (sqlite3_exec(raw, "pragma synchronous=EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(raw, "synchronous");
    }
    // The journal names the jobs and files of this user's printer; SQLite
    // gives its rollback journals the same mode.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ignored);
    migrate();
  } catch (...) {
    // Only an empty file is ours to remove: another connection may have
    // created the journal meanwhile and written to it.
    db_.reset();
    if (!existed && std::filesystem::file_size(file, ignored) == 0) {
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

void Journal::migrate() {
  // Up to date, as nearly every open finds it: nothing is written.
  if (schema_version() >= journal_schema_version()) return;
  transaction(JournalStep::begin_migration, "begin immediate", JournalStep::commit_migration,
              "commit", [&] {
                // Another connection may have migrated while this one waited.
                const int from = schema_version();
                for (int i = from; i < journal_schema_version(); ++i) {
                  for (const char* sql : MIGRATIONS[static_cast<std::size_t>(i)].statements) {
                    Statement(*this, JournalStep::migrate, sql).run();
                  }
                }
                if (from < journal_schema_version()) {
                  const std::string set =
                      "pragma user_version = " + std::to_string(journal_schema_version());
                  Statement(*this, JournalStep::write_version, set.c_str()).run();
                }
              });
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
  return UploadRecord{std::move(*path), s.integer(1)};
}

void Journal::reserve_kobra_start(const std::string& parent) {
  Statement(*this, JournalStep::reserve_start, INSERT_KOBRA, {parent}).run();
}

void Journal::write_outcome(const std::string& id, JobOutcome status,
                            const std::optional<std::string>& path) {
  transaction(JournalStep::begin_outcome, "begin immediate", JournalStep::commit, "commit", [&] {
    Statement(*this, JournalStep::write_outcome, UPDATE_JOB,
              {wire_name(status), path_value(path), id})
        .run();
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

std::vector<RecentJob> read_recent_jobs(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / JOURNAL_FILE;
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return {};
  return Journal(file).recent(RECENT_JOBS_SHOWN);
}

}  // namespace vx
