// Carries out the jobs the service hands out, each at most once: every job
// is recorded in the journal before anything reaches the printer, and its
// outcome waits there until the service has accepted it (see journal.h).
//
// Thread-safety: a runner belongs to its agent's thread. The stop flag of a
// job may be set from any thread.
#pragma once

#include "agent_seams.h"
#include "journal.h"
#include "progress.h"
#include "service_client.h"

#include "core/connection_record.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/status_line.h"
#include "core/stop_flag.h"
#include "gateways/gateway.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vx {

struct Job;

// How a job ended, and the printer path of its file, if any.
struct Outcome {
  JobOutcome status = JobOutcome::failed;
  std::optional<std::string> path;
  // The job ended without reaching the printer: answered from the journal,
  // or failed before anything was sent. Jobs like that in a row back off.
  bool at_once = false;
};

// What the printer's own word made of a request that may have reached it.
struct Settled {
  JobOutcome status = JobOutcome::unknown;
  std::optional<std::string> path;
  StatusLine line;
};

// Told what is wrong with the journal at each try to open it, or nullopt
// once it opened.
using JournalNote = std::function<void(std::optional<JournalProblem>)>;

class JobRunner {
 public:
  // Every reference must outlive the runner.
  JobRunner(const ConnectionRecord& record, Gateway& gateway, const ServiceClient& service,
            const LogSink& log, const std::filesystem::path& directory, const AgentSeams& seams,
            JournalNote note_journal);
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Carries out one job of a poll reply at most once and returns its
  // outcome, which it also keeps in the journal as unreported. A job handed
  // out before is answered from the journal. A job whose fields are too long
  // to record fails, and a job that comes while the journal cannot be used
  // (JournalUnusableError) is "unknown"; neither is recorded or sent, and
  // each is answered to the service at once. Only a job without `id`,
  // `kind` or `sha256` (job.h), a journal that is locked, or another journal
  // failure (StorageError), passes out. `stop` ends every step that cannot
  // change the printer; the one request that may is shielded from it.
  Outcome execute(const Json& job, const StopFlag& stop);

  // Sends this connection's unreported outcomes, oldest first; each leaves
  // the journal once the service has accepted it. Fails with the first
  // failure (the next call begins with the same outcome), or as the journal
  // fails to open. An "unknown" outcome an earlier run left (a crash while
  // the printer had the request) is said on the job line first, once.
  void report_outcomes();

  // The pause after a job with `outcome`: the least pause, doubled for each
  // job in a row that ended at once, up to the poll wait.
  std::chrono::milliseconds pause_after(const Outcome& outcome);
  // A poll handed out no job: a run of jobs that ended at once is over.
  void no_job();

  // The journal file in the data folder.
  const std::filesystem::path& journal_file() const { return journal_path_; }

 private:
  // The journal, checked page by page the first time this runner opens it.
  std::unique_ptr<Journal> open_journal();
  // Answers a job that is not recorded: its outcome to the service at once,
  // after its line.
  Outcome answer_unrecorded(const std::string& id, JobOutcome status, const StatusLine& line);
  // Logs a job's line, once for a run of jobs that end at once alike.
  void log_job_line(const StatusLine& line, bool at_once);
  void prune_journal(Journal& journal);
  // The steps of a recorded upload or start after the expiry check; each
  // returns the printer path. Every read-only step before the one request
  // that may change the printer ends on a stop; right before that request
  // (the gateway's SendingMark) a stop or the expiry still refuses it, then
  // `begin_sending` marks it, and from there on the request is shielded from
  // the stop. A failure passes out.
  UploadReceipt send_upload(const Job& job, ExpiryTime expiry, const StopFlag& stop,
                            const std::function<void()>& begin_sending);
  // Read-only, before an upload: fails with printer_full when the printer
  // says it has less free space than `bytes`. A printer that does not say,
  // or cannot be asked, passes.
  void check_free_space(std::int64_t bytes);
  // How a request that may have reached the printer ended, after `failure`:
  // "failed" when the printer answered with a refusal (4xx, busy); else
  // what settle finds, asking for up to AgentSeams::settle_wait when the
  // answer never came (the printer may still be storing what it took).
  Settled after_sending(JobKind kind, const std::string& file, std::optional<std::int64_t> bytes,
                        const FailureInfo& failure, const StopFlag& stop);
  // Asks the printer, read-only, what it holds or prints, until `wait` has
  // passed (once with no wait): an upload is "succeeded" when the printer
  // lists `file` (its upload name) with exactly `bytes`, "failed" when it
  // answers that it has no such file; a start is "succeeded" when the
  // printer's job names `file` as printing or just finished. Anything else,
  // or a kind that cannot be asked, stays "unknown". A stop ends the
  // waiting, never the first question.
  Settled settle(JobKind kind, const std::string& file, std::optional<std::int64_t> bytes,
                 std::chrono::milliseconds wait, const StopFlag& stop);
  // settle, once, for a job an earlier run left "unknown", from what the
  // journal recorded of it.
  Settled settle_earlier(Journal& journal, const std::string& id);
  std::string send_start(const Job& job, Journal& db, ExpiryTime expiry, const StopFlag& stop,
                         const std::function<void()>& begin_sending);
  // The printer's state right before a request that may change it, asked
  // again (read-only) up to twice when the connection broke off or found
  // no one: a printer that dozed drops its first connection. Ends on a stop.
  PrinterState awake_state(const StopFlag& stop);
  // The printer holds `path` with `bytes` (Gateway::confirm_file), asked
  // again for up to AgentSeams::listing_wait while it does not list the
  // file yet; read-only, and ends on a stop or the job's expiry.
  void confirm_listed(const std::string& path, std::optional<std::int64_t> bytes, ExpiryTime expiry,
                      const StopFlag& stop);

  const ConnectionRecord& record_;
  Gateway& gateway_;
  const PrinterKind& kind_;
  const ServiceClient& service_;
  const LogSink& log_;
  const std::filesystem::path& directory_;
  const AgentSeams& seams_;
  const JournalNote note_journal_;
  const std::filesystem::path journal_path_;
  ProgressReporter report_;
  bool journal_verified_ = false;
  // Jobs in a row that ended at once, and the line the last of them logged.
  int at_once_jobs_ = 0;
  std::optional<StatusLine> at_once_line_;
  // The jobs whose line this runner has logged.
  std::set<std::string> said_;
  std::chrono::steady_clock::time_point pruned_at_ = std::chrono::steady_clock::now();
};

}  // namespace vx
