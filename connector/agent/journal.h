// The transfer journal "transfers.sqlite": one row per job the agent has
// recorded, written before anything is downloaded or sent, so that no job is
// ever carried out twice (not when the service hands it out again, not when
// its result was lost, not after a crash). Rows of `jobs` are never deleted.
// Beside them, the table `unreported` names the jobs whose outcome the
// service has not yet accepted: an outcome and its entry there are written
// in one transaction, so a recorded outcome reaches the service even when
// the process ends before sending it. The table `open_jobs` names the jobs
// recorded but not yet finished, and marks, durably and before the first
// byte goes to the printer, that sending began: a job the process left
// mid-way is "failed" without that mark (nothing reached the printer) and
// "unknown" with it.
//
// Each write is one transaction (a single statement, or the outcome with its
// unreported entry) and is durable when the call returns: the journal stays in
// SQLite's rollback mode with synchronous EXTRA on every connection, which
// also syncs the folder once a commit has removed its hot journal (FULL
// does not, and a power cut could then undo a committed row). The file is
// readable and writable by its owner only.
// Values only ever reach SQLite as bound parameters.
//
// Thread-safety: a Journal is one database connection and belongs to the
// thread that opened it; it takes no locks of its own. Several Journals may
// use the same file at once, from threads of one process (a stopped agent may
// still finish its job while a newer agent runs) or from several processes:
// SQLite's file locking orders their statements, and a connection waits up to
// JOURNAL_BUSY_WAIT for a lock another connection holds before it fails.
// Every failure is a StorageError.
#pragma once

#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handles.h"

#include <sqlite3.h>

namespace vx {

inline constexpr const char* JOURNAL_FILE = "transfers.sqlite";
inline constexpr std::chrono::milliseconds JOURNAL_BUSY_WAIT{10000};

// A job's stored outcome: status and path (a text, or null).
struct JournalRow {
  std::string status;
  Json path;
};

// A job as the recent-jobs list shows it. A journal written before jobs had
// details leaves their time and size unknown.
struct RecentJob {
  std::string id;
  std::string kind;                         // "upload" or "start"
  std::string status;                       // "succeeded", "failed" or "unknown"
  std::optional<std::int64_t> recorded_ms;  // when it was recorded, ms since the epoch
  std::optional<std::int64_t> bytes;        // the declared file size of an upload
};

// How many jobs the recent-jobs lists show, and how many characters of a
// job's id (never the whole id).
inline constexpr int RECENT_JOBS_SHOWN = 50;
inline constexpr int JOB_PREFIX = 8;
inline constexpr const char* JOURNAL_UNREADABLE =
    "The job history could not be read. Check the data folder's permissions.";

// An outcome the service has not accepted yet.
struct UnreportedOutcome {
  std::string id;
  std::string status;
  Json path;
};

// Runs before every step of a statement, with the statement's text; false
// makes that step fail as a failing disk would. Empty in the connector;
// tests use it to fail or end the process at a chosen step.
using JournalStepHook = std::function<bool(std::string_view sql)>;

class Journal {
 public:
  // Opens the file, creating it with its tables when it does not exist. An
  // empty file this call created is removed again when opening fails, so a
  // full disk leaves no zero-byte journal behind.
  explicit Journal(const std::filesystem::path& file, JournalStepHook before_step = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void create_jobs();
  std::optional<JournalRow> find(const std::string& id);
  // A new row with a null path and the status "unknown", and beside it (in
  // `job_details`, in the same transaction) when it was recorded and the
  // declared file size, and its entry in `open_jobs`. Fails when the id is
  // already there.
  void record(const std::string& id, const std::string& connection, const std::string& kind,
              const std::string& hash, std::int64_t recorded_ms = 0,
              std::optional<std::int64_t> bytes = std::nullopt);
  // The last `limit` jobs recorded, newest first.
  std::vector<RecentJob> recent(int limit);
  // The path of this connection's succeeded upload `id` with digest `hash`;
  // nullopt when there is none or its path is not a text.
  std::optional<std::string> find_upload(const std::string& id, const std::string& connection,
                                         const std::string& hash);
  void create_kobra_starts();
  // Reserves the one start an upload may have on a Kobra X; fails when the
  // upload was reserved before.
  void reserve_kobra_start(const std::string& parent);
  // Marks, durably, that a request of the open job `id` is about to leave
  // for the printer.
  void mark_sending(const std::string& id);
  // Gives every open job its outcome, as a process that ended mid-way left
  // it: "unknown" when sending began, else "failed"; each becomes unreported,
  // all in one transaction. Only for a process that holds the data folder
  // (folder_claim.h), before its agent runs. Returns how many it settled.
  int settle_open_jobs();
  // Stores the job's outcome and marks it unreported, in one transaction.
  void write_outcome(const std::string& id, const std::string& status, const Json& path);
  // Marks a recorded job's outcome unreported again (the service handed the
  // job out again, so it never received the outcome).
  void mark_unreported(const std::string& id);
  // This connection's unreported outcomes, oldest first.
  std::vector<UnreportedOutcome> unreported(const std::string& connection);
  // The service accepted the outcome of `id`.
  void mark_reported(const std::string& id);
  // The connection's synchronous setting (3: EXTRA).
  int synchronous();

 private:
  void execute(const char* sql);

  Handle<sqlite3, sqlite3_close> db_;
  JournalStepHook before_step_;
};

// The last RECENT_JOBS_SHOWN jobs of the journal in `directory`, newest
// first; none when there is no journal yet (none is created). Fails with
// StorageError.
std::vector<RecentJob> read_recent_jobs(const std::filesystem::path& directory);

}  // namespace vx
