// The running connection: one Agent per connection record. Its run loop
// reports the printer's state to the Vorlantix service, delivers the outcome
// of the last job, and hands the jobs the service hands out to its job
// runner (job_runner.h), which carries out each at most once.
//
// The agent is the loop alone: the service's calls are service_client.h's,
// a job's steps job_runner.h's, a job file's download download.h's.
//
// Thread-safety: `run` runs on the agent's own thread; `health` is the only
// member other threads may call, and the caller's stop flag the only thing
// they may set (a running wait then ends at once). The gateway and its
// telemetry belong to the agent thread alone. `log` is called on the agent
// thread. Keep the agent and its stop flag alive (e.g. through shared_ptrs
// captured by its thread) until `run` has returned: a stopped agent may
// still be finishing a job.
#pragma once

#include "agent_seams.h"
#include "agent_texts.h"
#include "download.h"
#include "job.h"
#include "job_runner.h"
#include "journal.h"
#include "progress.h"
#include "service_client.h"

#include "core/connection_record.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/status_line.h"
#include "core/stop_flag.h"
#include "gateways/gateway.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vx {

// Writes the line's text to standard output.
void print_line(const StatusLine& line);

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
  // The address of a printer of the kind that the last search for a moved
  // printer found but could not confirm as the paired one.
  std::optional<std::string> move_candidate;
};

// Left in the data folder when the service no longer accepts a connection
// (the loop ended on 401), holding that connection's id, so that a later
// check of the folder can say so without asking the service. A new pairing
// has another id, so it never reads as removed.
inline constexpr const char* REMOVED_MARK = "connection-removed";

// True when `directory` holds the mark for the connection `id`.
bool marked_removed(const std::filesystem::path& directory, const std::string& id);

class Agent {
 public:
  // Makes the gateway for `config` (its failure fails the construction) and
  // creates `directory` with any missing parents.
  Agent(ConnectionRecord config, LogSink log, std::filesystem::path directory,
        AgentSeams seams = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // What the loop last learned; any thread may call it.
  AgentHealth health() const;

  // Called on the agent thread with the record as saved after the printer
  // was followed to a new address. Set before `run`.
  void on_move(std::function<void(const ConnectionRecord&)> moved) { moved_ = std::move(moved); }

  // The poll loop, until `stop` is set or the service answers 401. A stop
  // ends a wait on the network within about a second (StopScope), but not a
  // request already on its way to the printer. What an earlier process left
  // behind in the data folder is the start-up's to clear (folder_claim.h),
  // not the loop's: a stopped agent of this process may still be finishing
  // its job.
  void run(const StopFlag& stop);

  // One job of a poll reply, as the loop carries it out (JobRunner::execute).
  Outcome execute(const Json& job, const StopFlag& stop);

  // The connection record it runs (on the agent thread: a move changes its
  // address).
  const ConnectionRecord& record() const { return config_; }
  // The transfer journal file in the data folder.
  const std::filesystem::path& journal_file() const { return runner_.journal_file(); }

 private:
  // One cycle: what it did with the job it was handed, if any.
  std::optional<Outcome> cycle(const StopFlag& stop);
  // Says what a failed cycle means, by its code; false when the loop ends
  // (the service's 401, or a stop).
  bool failed(const std::exception_ptr& error, const StopFlag& stop);
  // The loop's answer to the service's 401: the mark, the line, the end.
  void removed();
  void note_journal(std::optional<JournalProblem> problem);
  // Keep what a status check and the service's answers showed; note_answer
  // returns the sentence for a clock far off the service's, if any.
  void note_printer(const StatusCheck& check);
  std::optional<std::string> note_answer(const PollReply& reply);
  void note_failure(AgentHealth::Service service, std::optional<long> status);
  // The line of a status check's state; `stale`, when the check found a
  // pairing that no longer holds.
  StatusLine state_line(PrinterState state, const std::optional<StatusLine>& stale) const;
  // After a status check: when the saved address has been silent long
  // enough, the search for the printer elsewhere; a printer that proved it
  // is the same one is followed (record saved, gateway rebuilt, checked
  // again). The line to say in place of the state line, if any.
  std::optional<StatusLine> follow(StatusCheck& check);

  // Only a move changes it, between two cycles.
  ConnectionRecord config_;
  const LogSink log_;
  const std::filesystem::path directory_;
  const AgentSeams seams_;
  FollowingGateway gateway_;
  Follower follower_;
  // Said in place of the error state line while the printer stays silent.
  std::optional<StatusLine> candidate_line_;
  std::function<void(const ConnectionRecord&)> moved_;
  const PrinterKind& kind_;
  const ServiceClient service_;
  JobRunner runner_;
  mutable std::mutex health_mutex_;
  AgentHealth health_;
};

}  // namespace vx
