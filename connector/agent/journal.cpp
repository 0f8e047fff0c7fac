#include "journal.h"

#include "core/errors.h"

#include <sqlite3.h>

#include <initializer_list>
#include <utility>

namespace vx {
namespace {

// The journal's statements, exactly as the program runs them.
constexpr const char* CREATE_JOBS =
    "create table if not exists jobs (id text primary key, connection text, kind text, hash text, "
    "path text, status text)";
constexpr const char* SELECT_JOB = "select status,path from jobs where id=?";
constexpr const char* INSERT_JOB = "insert into jobs values(?,?,?,?,?,?)";
constexpr const char* SELECT_UPLOAD =
    "select path from jobs where id=? and connection=? and kind='upload' and hash=? and "
    "status='succeeded'";
constexpr const char* CREATE_KOBRA =
    "create table if not exists kobra_starts (parent text primary key)";
constexpr const char* INSERT_KOBRA = "insert into kobra_starts values(?)";
constexpr const char* UPDATE_JOB = "update jobs set status=?,path=? where id=?";
constexpr const char* CREATE_DETAILS =
    "create table if not exists job_details (id text primary key, recorded integer, bytes "
    "integer)";
constexpr const char* INSERT_DETAILS = "insert into job_details values(?,?,?)";
constexpr const char* SELECT_RECENT =
    "select jobs.id,jobs.kind,jobs.status,job_details.recorded,job_details.bytes from jobs left "
    "join job_details on job_details.id=jobs.id order by jobs.rowid desc limit ?";
constexpr const char* CREATE_UNREPORTED =
    "create table if not exists unreported (id text primary key)";
constexpr const char* INSERT_UNREPORTED = "insert or ignore into unreported values(?)";
constexpr const char* SELECT_UNREPORTED =
    "select jobs.id,jobs.status,jobs.path from unreported join jobs on jobs.id=unreported.id "
    "where jobs.connection=? order by unreported.rowid";
constexpr const char* DELETE_UNREPORTED = "delete from unreported where id=?";
// A job recorded and not yet finished; `sending` is 1 once a request of it
// may have left for the printer.
constexpr const char* CREATE_OPEN =
    "create table if not exists open_jobs (id text primary key, sending integer not null)";
constexpr const char* INSERT_OPEN = "insert into open_jobs (id, sending) values (?, 0)";
constexpr const char* MARK_SENDING = "update open_jobs set sending=1 where id=?";
constexpr const char* DELETE_OPEN = "delete from open_jobs where id=?";
constexpr const char* SELECT_OPEN = "select id,sending from open_jobs order by rowid";
constexpr const char* SETTLE_JOB =
    "update jobs set status=?,path=null where id=? and status='unknown'";

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw StorageError(std::string("Transfer journal: ") + what + ": " +
                     (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement with its parameters bound in order; a null Json
// binds SQL null, an integer an integer, anything else must be a text.
class Statement {
 public:
  Statement(sqlite3* db, const JournalStepHook& hook, const char* sql,
            std::initializer_list<const Json*> params)
      : db_(db), hook_(hook), sql_(sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, "prepare");
    stmt_.reset(raw);
    int index = 1;
    for (const Json* p : params) {
      int rc;
      if (p->is_null()) {
        rc = sqlite3_bind_null(raw, index);
      } else if (p->is_number_integer()) {
        rc = sqlite3_bind_int64(raw, index, p->get<std::int64_t>());
      } else {
        const auto& text = p->get_ref<const std::string&>();
        rc = sqlite3_bind_text(raw, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail(db, "bind");
      ++index;
    }
  }

  // True while a row is available.
  bool step() {
    if (hook_ && !hook_(sql_)) throw StorageError("Transfer journal: step: disk I/O error");
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }

  void run() {
    while (step()) {
    }
  }

  // Null, an integer, or else the column as text.
  Json column(int i) const {
    int type = sqlite3_column_type(stmt_.get(), i);
    if (type == SQLITE_NULL) return nullptr;
    if (type == SQLITE_INTEGER)
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), i));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    int size = sqlite3_column_bytes(stmt_.get(), i);
    return std::string(text ? text : "", static_cast<std::size_t>(size));
  }

 private:
  sqlite3* db_;
  const JournalStepHook& hook_;
  const char* sql_;
  Handle<sqlite3_stmt, sqlite3_finalize> stmt_;
};

}  // namespace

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
    create_jobs();
    Statement(db_.get(), before_step_, CREATE_UNREPORTED, {}).run();
    Statement(db_.get(), before_step_, CREATE_DETAILS, {}).run();
    Statement(db_.get(), before_step_, CREATE_OPEN, {}).run();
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

int Journal::synchronous() {
  Statement s(db_.get(), before_step_, "pragma synchronous", {});
  if (!s.step()) fail(db_.get(), "synchronous");
  Json value = s.column(0);
  return value.is_number_integer() ? value.get<int>() : -1;
}

void Journal::create_jobs() {
  Statement(db_.get(), before_step_, CREATE_JOBS, {}).run();
}

std::optional<JournalRow> Journal::find(const std::string& id) {
  Json key = id;
  Statement s(db_.get(), before_step_, SELECT_JOB, {&key});
  if (!s.step()) return std::nullopt;
  Json status = s.column(0);
  return JournalRow{status.is_string() ? status.get<std::string>() : std::string("unknown"),
                    s.column(1)};
}

void Journal::record(const std::string& id, const std::string& connection, const std::string& kind,
                     const std::string& hash, std::int64_t recorded_ms,
                     std::optional<std::int64_t> bytes) {
  Json a = id, b = connection, c = kind, d = hash, e = nullptr, f = "unknown";
  Json at = recorded_ms, size = bytes ? Json(*bytes) : Json(nullptr);
  // A savepoint rather than "begin": the row and its details commit together.
  execute("savepoint job_record");
  try {
    Statement(db_.get(), before_step_, INSERT_JOB, {&a, &b, &c, &d, &e, &f}).run();
    Statement(db_.get(), before_step_, INSERT_DETAILS, {&a, &at, &size}).run();
    Statement(db_.get(), before_step_, INSERT_OPEN, {&a}).run();
    execute("release job_record");
  } catch (...) {
    sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<RecentJob> Journal::recent(int limit) {
  Json a = limit;
  Statement s(db_.get(), before_step_, SELECT_RECENT, {&a});
  std::vector<RecentJob> out;
  while (s.step()) {
    Json id = s.column(0), kind = s.column(1), status = s.column(2), at = s.column(3),
         bytes = s.column(4);
    RecentJob job;
    job.id = id.is_string() ? id.get<std::string>() : std::string();
    job.kind = kind.is_string() ? kind.get<std::string>() : std::string();
    job.status = status.is_string() ? status.get<std::string>() : std::string("unknown");
    if (at.is_number_integer()) job.recorded_ms = at.get<std::int64_t>();
    if (bytes.is_number_integer()) job.bytes = bytes.get<std::int64_t>();
    out.push_back(std::move(job));
  }
  return out;
}

std::optional<std::string> Journal::find_upload(const std::string& id,
                                                const std::string& connection,
                                                const std::string& hash) {
  Json a = id, b = connection, c = hash;
  Statement s(db_.get(), before_step_, SELECT_UPLOAD, {&a, &b, &c});
  if (!s.step()) return std::nullopt;
  Json path = s.column(0);
  if (!path.is_string()) return std::nullopt;
  return path.get<std::string>();
}

void Journal::create_kobra_starts() {
  Statement(db_.get(), before_step_, CREATE_KOBRA, {}).run();
}

void Journal::reserve_kobra_start(const std::string& parent) {
  Json a = parent;
  Statement(db_.get(), before_step_, INSERT_KOBRA, {&a}).run();
}

void Journal::execute(const char* sql) {
  Statement(db_.get(), before_step_, sql, {}).run();
}

void Journal::write_outcome(const std::string& id, const std::string& status, const Json& path) {
  Json a = status, c = id;
  execute("begin immediate");
  try {
    Statement(db_.get(), before_step_, UPDATE_JOB, {&a, &path, &c}).run();
    Statement(db_.get(), before_step_, INSERT_UNREPORTED, {&c}).run();
    Statement(db_.get(), before_step_, DELETE_OPEN, {&c}).run();
    execute("commit");
  } catch (...) {
    // Leaves the row as it was ("unknown"); a failed commit may already
    // have ended the transaction, which makes this a no-op.
    sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
    throw;
  }
}

void Journal::mark_sending(const std::string& id) {
  Json a = id;
  Statement(db_.get(), before_step_, MARK_SENDING, {&a}).run();
}

int Journal::settle_open_jobs() {
  // Read before any transaction: a start with nothing open writes nothing.
  // Only the folder's one connector calls this, so nothing opens meanwhile.
  std::vector<std::pair<std::string, bool>> open;
  {
    Statement s(db_.get(), before_step_, SELECT_OPEN, {});
    while (s.step()) {
      Json id = s.column(0), sending = s.column(1);
      if (!id.is_string()) continue;
      open.emplace_back(id.get<std::string>(),
                        !sending.is_number_integer() || sending.get<std::int64_t>() != 0);
    }
  }
  if (open.empty()) return 0;
  execute("begin immediate");
  try {
    for (const auto& [id, sending] : open) {
      Json status = sending ? "unknown" : "failed", key = id;
      Statement(db_.get(), before_step_, SETTLE_JOB, {&status, &key}).run();
      Statement(db_.get(), before_step_, INSERT_UNREPORTED, {&key}).run();
      Statement(db_.get(), before_step_, DELETE_OPEN, {&key}).run();
    }
    execute("commit");
    return static_cast<int>(open.size());
  } catch (...) {
    sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
    throw;
  }
}

void Journal::mark_unreported(const std::string& id) {
  Json a = id;
  Statement(db_.get(), before_step_, INSERT_UNREPORTED, {&a}).run();
}

std::vector<UnreportedOutcome> Journal::unreported(const std::string& connection) {
  Json a = connection;
  Statement s(db_.get(), before_step_, SELECT_UNREPORTED, {&a});
  std::vector<UnreportedOutcome> out;
  while (s.step()) {
    Json id = s.column(0), status = s.column(1);
    out.push_back({id.is_string() ? id.get<std::string>() : std::string(),
                   status.is_string() ? status.get<std::string>() : std::string("unknown"),
                   s.column(2)});
  }
  return out;
}

void Journal::mark_reported(const std::string& id) {
  Json a = id;
  Statement(db_.get(), before_step_, DELETE_UNREPORTED, {&a}).run();
}

std::vector<RecentJob> read_recent_jobs(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / JOURNAL_FILE;
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return {};
  return Journal(file).recent(RECENT_JOBS_SHOWN);
}

}  // namespace vx
