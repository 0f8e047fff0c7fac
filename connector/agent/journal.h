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
// Values only ever reach SQLite as bound parameters, and every insert names
// its columns.
//
// The file carries its schema version (SQLite's user_version). Opening it
// runs the migrations it has not had yet, in order, in one transaction; a
// journal without a version (written before the journal had one) gets them
// all, each written so that the tables such a journal already holds stay as
// they are. A journal from a newer connector is never changed: it does not
// open (JournalProblem::newer).
//
// A journal the connector cannot trust never opens and is named by what is
// wrong with it (JournalUnusableError): a file SQLite does not read as a
// database, tables of another shape, one that fails SQLite's check of its
// pages (Journal::verify), a link or anything else that is not a plain file,
// one locked by another program for longer than JOURNAL_BUSY_WAIT. The
// connector never follows a link for it, and only moves such a file aside
// (set_journal_aside) when the user asks, keeping it for support.
//
// The journal stays bounded: prune drops finished jobs that no later job can
// need (see JOURNAL_KEEP_*), never one that is open or unreported.
//
// Thread-safety: a Journal is one database connection and belongs to the
// thread that opened it; it takes no locks of its own. Several Journals may
// use the same file at once, from threads of one process (a stopped agent may
// still finish its job while a newer agent runs) or from several processes:
// SQLite's file locking orders their statements, and a connection waits up to
// JOURNAL_BUSY_WAIT for a lock another connection holds before it fails.
// Every failure is a StorageError.
#pragma once

#include "texts/sentence.h"

#include "core/errors.h"
#include "core/states.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace vx {

inline constexpr const char* JOURNAL_FILE = "transfers.sqlite";
inline constexpr std::chrono::milliseconds JOURNAL_BUSY_WAIT{10000};

// Why a journal cannot be used.
enum class JournalProblem {
  damaged,     // not read as a database, failed its check, or tables of another shape
  newer,       // written by a newer connector: never changed here
  not_a_file,  // a link, a pipe, a folder or a device where the file should be
  locked,      // held by another program longer than JOURNAL_BUSY_WAIT
  unreadable,  // the file or its folder cannot be opened (permissions, disk)
};

// The sentence that names the problem for the user, with the way out.
const char* journal_problem_line(JournalProblem problem);

inline constexpr Sentence JOURNAL_DAMAGED{SentenceId::agent_journal_damaged};
inline constexpr Sentence JOURNAL_NEWER{SentenceId::agent_journal_newer};
inline constexpr Sentence JOURNAL_NOT_A_FILE{SentenceId::agent_journal_not_a_file};
inline constexpr Sentence JOURNAL_LOCKED{SentenceId::agent_journal_locked};
inline constexpr Sentence JOURNAL_CANNOT_OPEN{SentenceId::agent_journal_cannot_open};
// The line of a job handed out while the journal cannot be used: it cannot
// be recorded, so nothing is sent, and the service hears "unknown" since a
// run before the damage may have sent it.
inline constexpr Sentence LINE_NOT_RUN_NO_JOURNAL{SentenceId::agent_line_not_run_no_journal};

// A journal that cannot be used, and why; its what() is the problem's line.
class JournalUnusableError : public StorageError {
 public:
  explicit JournalUnusableError(JournalProblem problem);
  JournalProblem problem() const { return problem_; }

 private:
  JournalProblem problem_;
};

// What the journal of a data folder is like, for a check that must not
// change it.
struct JournalCondition {
  bool present = false;                   // a journal file (or something in its place) is there
  std::optional<JournalProblem> problem;  // nothing: it opens and passes its check
};

// Opens the journal of `directory` when there is one, runs its check, and
// says what it found. Never fails; changes nothing but what opening an
// up-to-date journal changes (nothing).
JournalCondition check_journal(const std::filesystem::path& directory);

// Moves an unusable journal of `directory` aside, under a name that keeps it
// beside the new one for support ("transfers.sqlite.set-aside-YYYYMMDD-
// HHMMSS", with its rollback journal likewise), and returns that name. Only
// for the holder of the folder's lock. Fails with StorageError, and with
// ConnectorError JOURNAL_IN_ORDER when the journal is usable (or absent):
// a journal in order is the record that keeps jobs from running twice.
std::string set_journal_aside(const std::filesystem::path& directory);
// What the user hears once it is done; %s is the name it was set aside as.
inline constexpr Sentence JOURNAL_SET_ASIDE{SentenceId::agent_journal_set_aside};
inline constexpr Sentence JOURNAL_IN_ORDER{SentenceId::agent_journal_in_order};

// Pruning keeps every job recorded within JOURNAL_KEEP_AGE, the last
// RECENT_JOBS_SHOWN jobs, every open or unreported one, and every succeeded
// upload within JOURNAL_KEEP_UPLOADS (a start may come for it). A job older
// than that has expired long ago, so it can never be carried out again.
inline constexpr std::chrono::hours JOURNAL_KEEP_AGE{24};
inline constexpr std::chrono::hours JOURNAL_KEEP_UPLOADS{24 * 30};

// A job's stored outcome: status, and the printer path of its file, if any.
struct JournalRow {
  JobOutcome status = JobOutcome::unknown;
  std::optional<std::string> path;
};

// A new job as the journal records it, before anything is done for it.
struct JobRecord {
  std::string id;
  std::string connection;
  std::string
      kind;  // the service's word for it: a JobKind's, or one the connector does not carry out
  std::string hash;
  std::int64_t recorded_ms = 0;          // when, ms since the epoch
  std::optional<std::int64_t> bytes;     // the declared file size of an upload
  std::optional<std::string> file = {};  // the printer path of the file a start names
};

// A succeeded upload, as a start of it finds it.
struct UploadRecord {
  std::string path;  // the printer's path for the file
  // The declared, and verified, file size; unknown for an upload recorded
  // before jobs had details.
  std::optional<std::int64_t> bytes;
  // The size the printer stated it stored the file with, when it did.
  std::optional<std::int64_t> printer_bytes;

  // The size the printer's listing must show for this file.
  std::optional<std::int64_t> listed_bytes() const { return printer_bytes ? printer_bytes : bytes; }
};

// What a recorded job was, for asking the printer how it ended.
struct JobFacts {
  std::optional<JobKind> kind;        // nullopt: a kind the connector does not carry out
  std::optional<std::int64_t> bytes;  // the declared file size of an upload
  std::optional<std::string> file;    // the printer path of the file a start names
};

// A job as the recent-jobs list shows it. A journal written before jobs had
// details leaves their time and size unknown.
struct RecentJob {
  std::string id;
  std::optional<JobKind> kind;  // nullopt: a kind the connector does not carry out
  std::string kind_word;        // the service's word for the kind, as recorded
  JobOutcome status = JobOutcome::unknown;
  std::optional<std::int64_t> recorded_ms;  // when it was recorded, ms since the epoch
  std::optional<std::int64_t> bytes;        // the declared file size of an upload
};

// How many jobs the recent-jobs lists show, and how many characters of a
// job's id (never the whole id).
inline constexpr int RECENT_JOBS_SHOWN = 50;
inline constexpr int JOB_PREFIX = 8;
inline constexpr Sentence JOURNAL_UNREADABLE{SentenceId::agent_journal_unreadable};

// An outcome the service has not accepted yet.
struct UnreportedOutcome {
  std::string id;
  JobOutcome status = JobOutcome::unknown;
  std::optional<std::string> path;
};

// Every step the journal takes, one per statement it runs.
enum class JournalStep {
  read_version,       // which migrations the file has had
  begin_migration,    // the migrations' transaction
  migrate,            // one statement of a migration
  write_version,      // the version the migrations reached
  commit_migration,   //
  find_job,           // the row of a job handed out before
  begin_record,       // a new job: its row, details and open entry together
  insert_job,         //
  insert_details,     //
  insert_open,        //
  insert_file,        // the file a start names
  commit_record,      //
  read_recent,        // the recent-jobs list
  find_upload,        // the upload a start names
  read_facts,         // what a job was, to ask the printer how it ended
  reserve_start,      // the one start of a Kobra X upload
  mark_sending,       // a request is about to leave for the printer
  read_open,          // the jobs a process left mid-way
  begin_settle,       // their outcomes, together
  settle_job,         //
  begin_outcome,      // an outcome, its unreported entry and the end of its open entry
  write_outcome,      //
  write_file,         // the size the printer stated for an upload
  insert_unreported,  //
  delete_open,        //
  commit,             // of an outcome or of the settling
  rollback,           // after a failed step of a transaction
  read_unreported,    // the outcomes the service has not accepted
  delete_unreported,  // the service accepted one
  read_synchronous,   // the connection's durability setting
  prune,              // finished jobs no later job can need
  verify,             // SQLite's check of every page
};

// The step's name, as the crash tests name it ("insert_job"); and back.
std::string_view journal_step_name(JournalStep step);
std::optional<JournalStep> journal_step_named(std::string_view name);

// The schema version a journal has once this connector has opened it.
int journal_schema_version();

// Runs before every step of a statement; false makes that step fail as a
// failing disk would. Empty in the connector; tests use it to fail or end
// the process at a chosen step.
using JournalStepHook = std::function<bool(JournalStep step)>;

class Journal {
 public:
  // Opens the file, creating it when it does not exist, and brings its
  // tables up to date. An empty file this call created is removed again
  // when opening fails, so a full disk leaves no zero-byte journal behind.
  explicit Journal(const std::filesystem::path& file, JournalStepHook before_step = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  std::optional<JournalRow> find(const std::string& id);
  // A new row with a null path and the status "unknown", and beside it (in
  // `job_details`, in the same transaction) when it was recorded and the
  // declared file size, its entry in `open_jobs`, and the file a start
  // names (`job_files`). Fails when the id is already there.
  void record(const JobRecord& job);
  // The last `limit` jobs recorded, newest first.
  std::vector<RecentJob> recent(int limit);
  // This connection's succeeded upload `id` with digest `hash`: its path,
  // declared size and the size the printer stated; nullopt when there is
  // none or its path is not a text.
  std::optional<UploadRecord> find_upload(const std::string& id, const std::string& connection,
                                          const std::string& hash);
  // What the job `id` was; nullopt when it is not recorded.
  std::optional<JobFacts> job_facts(const std::string& id);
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
  // Stores the job's outcome and marks it unreported, in one transaction;
  // with `printer_bytes`, also the size the printer stated for the upload.
  void write_outcome(const std::string& id, JobOutcome status,
                     const std::optional<std::string>& path,
                     std::optional<std::int64_t> printer_bytes = std::nullopt);
  // Marks a recorded job's outcome unreported again (the service handed the
  // job out again, so it never received the outcome).
  void mark_unreported(const std::string& id);
  // This connection's unreported outcomes, oldest first.
  std::vector<UnreportedOutcome> unreported(const std::string& connection);
  // The service accepted the outcome of `id`.
  void mark_reported(const std::string& id);
  // The connection's synchronous setting (3: EXTRA).
  int synchronous();
  // The file's schema version.
  int schema_version();
  // SQLite's check of every page; fails with JournalUnusableError (damaged)
  // when it finds a fault.
  void verify();
  // Drops the jobs no later job can need, as of `now_ms` (ms since the
  // epoch), in one transaction; returns how many went.
  int prune(std::int64_t now_ms);

 private:
  class Statement;
  struct Close {
    void operator()(sqlite3* db) const;
  };
  // Runs the migrations a file at `version` has not had.
  void migrate(int version);
  // Fails with JournalUnusableError (damaged) when a statement of the
  // program cannot run on the tables as they are.
  void check_shape();
  // Runs `work` as one transaction that `begin` opens and `commit` ends;
  // any failure rolls it back and passes on.
  void transaction(JournalStep begin, const char* begin_sql, JournalStep commit,
                   const char* commit_sql, const std::function<void()>& work);

  std::unique_ptr<sqlite3, Close> db_;
  JournalStepHook before_step_;
};

// The last RECENT_JOBS_SHOWN jobs of the journal in `directory`, newest
// first; none when there is no journal yet (none is created). Fails with
// StorageError.
std::vector<RecentJob> read_recent_jobs(const std::filesystem::path& directory);

}  // namespace vx
