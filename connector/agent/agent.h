// The running connection: one Agent per connection record. Its run loop
// reports the printer's state to the Vorlantix service, delivers the outcome
// of the last job, and carries out the jobs the service hands out, each at
// most once (see journal.h).
//
// Outcomes wait in the journal until the service has accepted them (see
// journal.h), so one that a stop, a failed call or a crash kept from the
// service goes out with a later cycle, of this agent or of the next one for
// the same connection.
//
// Thread-safety: `run` runs on the agent's own thread; `stop` and `health`
// are the only members other threads may touch (set `stop` to end the loop;
// a running wait ends at once). The gateway and its telemetry belong to the agent thread alone.
// `log` is called on the agent thread. An agent made only to send "pair" with `cloud` is used on
// the thread that made it. Keep the agent alive (e.g. through a shared_ptr captured by its thread)
// until `run` has returned: a stopped agent may still be finishing a job.
#pragma once

#include "job.h"
#include "journal.h"

#include "core/status_line.h"
#include "core/stop_flag.h"

#include "core/clock.h"
#include "core/connection_record.h"
#include "core/http.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/rate_floor.h"
#include "gateways/gateway.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// Writes the line's text to standard output.
void print_line(const StatusLine& line);

// Makes the printer gateway for a connection record; fails as
// make_gateway does.
using GatewayFactory = std::function<std::unique_ptr<Gateway>(const ConnectionRecord& record)>;

// Opens the transfer journal file; fails with StorageError.
using JournalOpener = std::function<std::unique_ptr<Journal>(const std::filesystem::path& file)>;

// Status-line texts of the loop and of job execution.
inline constexpr const char* LINE_READY = "Connected · printer ready";
inline constexpr const char* LINE_BAMBU_READY =
    "Bambu Connect available · printer selection happens in the app";
inline constexpr const char* LINE_BUSY = "Connected · printer busy";
inline constexpr const char* LINE_IDENTIFIED = "Kobra X found · connection check only";
inline constexpr const char* LINE_ERROR = "Check the printer address, API key, and local network.";
// The same for a printer kind without an API key (a Kobra X).
inline constexpr const char* LINE_ERROR_NO_KEY = "Check the printer address and local network.";
inline constexpr const char* LINE_REMOVED =
    "Connection removed or expired. Pair again from My 3D Printers.";
inline constexpr const char* LINE_UNAVAILABLE =
    "Vorlantix is temporarily unavailable. Waiting to reconnect.";
inline constexpr const char* LINE_INTERRUPTED =
    "Connection interrupted. Waiting to reconnect. Print requests are never replayed.";
inline constexpr const char* LINE_UPLOADED = "File uploaded. Printing has not started.";
inline constexpr const char* LINE_STARTED =
    "Start accepted. Watch the printer for its actual status.";
inline constexpr const char* LINE_BAMBU_SENT =
    "Sent to Bambu Connect. Confirm the file appears and review before printing.";
// A job that failed before anything was sent, by its cause: the connection
// (or anything else on the way), a file that was not the one announced, or
// the connector stopped while the job was in hand.
inline constexpr const char* LINE_NOT_SENT =
    "Transfer stopped before sending. Check the connection and try again.";
inline constexpr const char* LINE_NOT_SENT_MISMATCH =
    "The file did not match its checksum, so it was not sent. Send it again.";
inline constexpr const char* LINE_NOT_SENT_STOPPED =
    "Stopped by you before sending. Nothing reached the printer.";
inline constexpr const char* LINE_MAYBE_SENT =
    "Check the printer before retrying. A request may have reached it.";
inline constexpr const char* LINE_STORAGE =
    "Could not save to this computer's storage. Check the free disk space and the data folder's "
    "permissions.";

// Sentences of the checks of job execution; they never leave `execute`.
inline constexpr const char* EXPIRED_OR_STOPPED = "Request expired or connector stopped.";
inline constexpr const char* UNEXPECTED_STORAGE = "Unexpected transfer storage address.";
inline constexpr const char* INVALID_SIZE = "Invalid file size.";
inline constexpr const char* EXCEEDED_SIZE = "Downloaded file exceeded its declared size.";
inline constexpr const char* VERIFICATION_FAILED =
    "File verification failed; nothing was sent to the printer.";
inline constexpr const char* NOT_READY_OR_EXPIRED = "Printer is not ready or the transfer expired.";
inline constexpr const char* NO_MATCHING_UPLOAD = "This connector has no matching verified upload.";
inline constexpr const char* NOT_READY = "Printer is not ready.";
inline constexpr const char* UNSUPPORTED_REQUEST = "Unsupported request.";
inline constexpr const char* INVALID_JOB_ID = "The request's id cannot name a file.";

inline constexpr const char* AGENT_PATH = "/api/printer-connections/agent";
inline constexpr const char* LOCAL_FILE_PATH = "/api/printer-connections/local-file?";
inline constexpr const char* STORAGE_PATH = "/storage/v1/object/sign/printer-transfers/";
inline constexpr std::chrono::seconds POLL_WAIT{15};
// The pause after a job before the next poll. Jobs that keep ending at once
// (answered from the journal, or refused before anything moved) double it
// each time, up to the poll wait, so that a service repeating itself cannot
// drive the printer's status checks or the journal at full speed.
inline constexpr std::chrono::seconds JOB_PAUSE{1};
// How often, at most, the journal drops the jobs no later job can need.
inline constexpr std::chrono::minutes JOURNAL_PRUNE_EVERY{10};
// How long a download may go without a byte (a stall) before it is taken
// up again as if it had broken off.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};
// How often a download that broke off or stalled is taken up again, at most,
// for one job; the pause before the first time doubles before each later
// one.
inline constexpr int DOWNLOAD_RESUMES = 5;
inline constexpr std::chrono::seconds RESUME_PAUSE{1};

// What a download's first answer said its file is (its strong entity tag,
// else its Last-Modified date), so that a resumed request continues only
// that same file (sent as If-Range, and compared with the resumed answer).
struct DownloadValidator {
  std::string header;  // "ETag" or "Last-Modified"
  std::string value;
  // The validator of a reply's headers; nothing when it has neither, or
  // only a weak entity tag.
  static std::optional<DownloadValidator> of(const Headers& headers);
  // The reply names the same file by the same header.
  bool same_as(const Headers& headers) const;
};

// How far the job in hand has come, for a window to show while it runs.
// `total` is the declared file size (0 for a start); `done` counts the bytes
// of the current step. Every job ends with the step `ended`.
struct TransferProgress {
  enum class Step { downloading, verifying, sending, starting, ended };
  Step step = Step::ended;
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool operator==(const TransferProgress&) const = default;
};
using ProgressSink = std::function<void(const TransferProgress&)>;

// The agent's boundaries with the world beside the network. The defaults are
// the real ones; tests hand in their own.
struct AgentSeams {
  // Empty: the connector's gateway for the record, reading `clock`.
  GatewayFactory make_gateway = {};
  // The pause between polls when no job came.
  std::chrono::milliseconds wait = POLL_WAIT;
  // The wall clock of expiry checks (and of the gateway's caches).
  WallClock clock = wall_now;
  // Empty: the journal file itself.
  JournalOpener open_journal = {};
  // Where the job in hand reports its progress (on the agent thread, at
  // most once per whole percent of a step); empty: nowhere.
  ProgressSink progress = {};
  // The pause before a broken download is first taken up again.
  std::chrono::milliseconds resume_pause = RESUME_PAUSE;
  // How long a download may go without a byte before it counts as stalled,
  // and the rate floor of its body.
  std::chrono::milliseconds download_idle = DOWNLOAD_TIMEOUT;
  RateFloor download_floor = {};
  // The least pause after a job (never longer than `wait`).
  std::chrono::milliseconds job_pause = JOB_PAUSE;
  // How long after its start, and then after each pruning, the agent prunes
  // the journal again after a job (the start-up prunes it once as well).
  std::chrono::milliseconds prune_every = JOURNAL_PRUNE_EVERY;
};

// The host-name suffix every transfer storage address must end with.
const std::string& storage_host_suffix();

// True when `address` may be downloaded for `record`: a signed transfer
// storage address, or in development mode a local file address of the
// record's own local origin.
bool download_address_allowed(const std::string& address, const ConnectionRecord& record);

// "Connected · Kobra X beta · <job state> · Nozzle <n> °C · Bed <b> °C".
std::string telemetry_line(const Json& reading);

// What a running agent last learned of the service and the printer, so that
// a diagnosis while it runs reads these instead of opening connections of its
// own to the service.
struct AgentHealth {
  enum class Service {
    not_yet,      // no call of this agent has come back yet
    answered,     // the last call was answered
    unavailable,  // the service answered with an error status
    removed,      // the service no longer accepts the connection (401)
    unreachable,  // no answer: the network, the name, TLS, or a time limit
  };
  Service service = Service::not_yet;
  std::optional<long> http_status;  // with unavailable and removed
  // How far this computer's clock was ahead of the service's at the last
  // answer that carried a date.
  std::optional<std::chrono::milliseconds> skew;
  std::optional<StatusCheck> printer;  // the last status check
  // Why the journal could not be used at the last try, if it could not.
  std::optional<JournalProblem> journal;
};

// Left in the data folder when the service no longer accepts a connection
// (the loop ended on 401), holding that connection's id, so that a later
// check of the folder can say so without asking the service. A new pairing
// has another id, so it never reads as removed.
inline constexpr const char* REMOVED_MARK = "connection-removed";

// True when `directory` holds the mark for the connection `id`.
bool marked_removed(const std::filesystem::path& directory, const std::string& id);

// What `execute` returns: how the job ended, and the printer path of its
// file, if any.
struct Outcome {
  JobOutcome status = JobOutcome::failed;
  std::optional<std::string> path;
  // The job ended without reaching the printer: answered from the journal,
  // or failed before anything was sent. Jobs like that in a row back off.
  bool at_once = false;
};

class Agent {
 public:
  // Makes the gateway for `config` (its failure fails the construction) and
  // creates `directory` with any missing parents.
  explicit Agent(ConnectionRecord config, LogSink log, std::filesystem::path directory,
                 AgentSeams seams = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One call of the service's agent endpoint: body `id`, `action`, then the
  // members of `values` in their order. Returns the parsed reply; fails as
  // fetch_json does.
  Json cloud(const std::string& action, const Json& values = Json::object());

  // What the loop last learned; any thread may call it.
  AgentHealth health() const;

  // The poll loop, until the stop flag is set or the service answers 401.
  // A stop ends a wait on the network within about a second (StopScope),
  // but not a request already on its way to the printer. What an earlier
  // process left behind in the data folder is the start-up's to clear
  // (folder_claim.h), not the loop's: a stopped agent of this process may
  // still be finishing its job.
  void run();

  // Carries out one job of a poll reply at most once and returns its
  // outcome, which it also keeps in the journal as unreported. A job handed
  // out before is answered from the journal. A job whose fields are too long
  // to record fails, and a job that comes while the journal cannot be used
  // (JournalUnusableError) is "unknown"; neither is recorded or sent, and
  // each is answered to the service at once. Only a job without `id`,
  // `kind` or `sha256` (job.h), or another journal failure (StorageError),
  // passes out.
  Outcome execute(const Json& job);

  // Writes the job's file to `destination`, verifying size and digest, or
  // fails. A download that breaks off after its first answer, or stalls (no
  // byte for the idle limit, the connection still open), is taken up where
  // it stopped (a Range request guarded by If-Range), at most
  // DOWNLOAD_RESUMES times and only while the job has not expired or been
  // stopped; an answer that does not continue exactly the same file starts
  // it over from its first byte. A body that keeps moving below the rate
  // floor is not tried again. The job's expiry ends the download wherever
  // it is, a request or a pause between two.
  void download(const Job& job, const std::filesystem::path& destination);

  const ConnectionRecord config;
  const LogSink log;
  const std::filesystem::path directory;
  const std::unique_ptr<Gateway> gateway;
  StopFlag stop;
  // The transfer journal file in `directory`.
  const std::filesystem::path journal_path;

 private:
  // One cycle: what it did with the job it was handed, if any.
  std::optional<Outcome> cycle();
  // The pause after a job with `outcome`; counts the jobs that end at once.
  std::chrono::milliseconds pause_after(const Outcome& outcome);
  void report_outcomes();
  // The journal, checked page by page the first time this agent opens it.
  std::unique_ptr<Journal> open_journal();
  // Answers a job that is not recorded: its outcome to the service at once,
  // after its line.
  Outcome answer_unrecorded(const std::string& id, JobOutcome status, const StatusLine& line);
  // Logs a job's line, once for a run of jobs that end at once alike.
  void log_job_line(const StatusLine& line, bool at_once);
  void prune_journal(Journal& journal);
  void note_journal(std::optional<JournalProblem> problem);
  // `cloud`, with the reply's headers to `headers`.
  Json cloud_reply(const std::string& action, const Json& values, Headers& headers);
  // Keep what a status check and the service's answers showed; note_answer
  // returns the sentence for a clock far off the service's, if any.
  void note_printer(const StatusCheck& check);
  std::optional<std::string> note_answer(const Headers& headers);
  void note_failure(AgentHealth::Service service, std::optional<long> status);
  // A broken download may be taken up again now: not stopped, not expired.
  bool may_resume(const Job& job) const;
  // The line of a status check's state; `stale`, when the check found a
  // pairing that no longer holds.
  StatusLine state_line(PrinterState state, const std::optional<StatusLine>& stale) const;
  // The steps of a recorded upload or start after the expiry check; each
  // returns the printer path. Every read-only step before the one request
  // that may change the printer ends on a stop; right before that request
  // (the gateway's SendingMark) a stop or the expiry still refuses it, then
  // `begin_sending` marks it, and from there on the request is shielded from
  // the stop. A failure passes out.
  std::string send_upload(const Job& job, ExpiryTime expiry,
                          const std::function<void()>& begin_sending);
  std::string send_start(const Job& job, Journal& db, ExpiryTime expiry,
                         const std::function<void()>& begin_sending);
  const std::string& connection_id() const;
  // Passes a step's progress on when the step or its whole percent changed.
  void report(TransferProgress::Step step, std::int64_t done, std::int64_t total);
  TransferProgress reported_;

  const PrinterKind& kind_;
  AgentSeams seams_;
  bool journal_verified_ = false;
  // Jobs in a row that ended at once, and the line the last of them logged.
  int at_once_jobs_ = 0;
  std::optional<StatusLine> at_once_line_;
  std::chrono::steady_clock::time_point pruned_at_ = std::chrono::steady_clock::now();
  mutable std::mutex health_mutex_;
  AgentHealth health_;
};

}  // namespace vx
