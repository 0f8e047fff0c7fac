#include "journal.h"

#include "core/errors.h"

#include <sqlite3.h>

#include <initializer_list>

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

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw StorageError(std::string("Transfer journal: ") + what + ": " +
                     (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement with its parameters bound in order; a null Json
// binds SQL null, anything else must be a text.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::initializer_list<const Json*> params) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, "prepare");
    stmt_.reset(raw);
    int index = 1;
    for (const Json* p : params) {
      int rc;
      if (p->is_null()) {
        rc = sqlite3_bind_null(raw, index);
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
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }

  void run() {
    while (step()) {
    }
  }

  Json column(int i) const {
    if (sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL) return nullptr;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    int size = sqlite3_column_bytes(stmt_.get(), i);
    return std::string(text ? text : "", static_cast<std::size_t>(size));
  }

 private:
  sqlite3* db_;
  Handle<sqlite3_stmt, sqlite3_finalize> stmt_;
};

}  // namespace

Journal::Journal(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file.string().c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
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
  std::error_code ignored;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ignored);
}

int Journal::synchronous() {
  Statement s(db_.get(), "pragma synchronous", {});
  if (!s.step()) fail(db_.get(), "synchronous");
  Json value = s.column(0);
  return value.is_string() ? std::stoi(value.get<std::string>()) : -1;
}

void Journal::create_jobs() {
  Statement(db_.get(), CREATE_JOBS, {}).run();
}

std::optional<JournalRow> Journal::find(const std::string& id) {
  Json key = id;
  Statement s(db_.get(), SELECT_JOB, {&key});
  if (!s.step()) return std::nullopt;
  Json status = s.column(0);
  return JournalRow{status.is_string() ? status.get<std::string>() : std::string("unknown"),
                    s.column(1)};
}

void Journal::record(const std::string& id, const std::string& connection, const std::string& kind,
                     const std::string& hash) {
  Json a = id, b = connection, c = kind, d = hash, e = nullptr, f = "unknown";
  Statement(db_.get(), INSERT_JOB, {&a, &b, &c, &d, &e, &f}).run();
}

std::optional<std::string> Journal::find_upload(const std::string& id,
                                                const std::string& connection,
                                                const std::string& hash) {
  Json a = id, b = connection, c = hash;
  Statement s(db_.get(), SELECT_UPLOAD, {&a, &b, &c});
  if (!s.step()) return std::nullopt;
  Json path = s.column(0);
  if (!path.is_string()) return std::nullopt;
  return path.get<std::string>();
}

void Journal::create_kobra_starts() {
  Statement(db_.get(), CREATE_KOBRA, {}).run();
}

void Journal::reserve_kobra_start(const std::string& parent) {
  Json a = parent;
  Statement(db_.get(), INSERT_KOBRA, {&a}).run();
}

void Journal::write_outcome(const std::string& id, const std::string& status, const Json& path) {
  Json a = status, c = id;
  Statement(db_.get(), UPDATE_JOB, {&a, &path, &c}).run();
}

}  // namespace vx
