// What the window shares with the threads it starts: the operations its
// actions run (WindowServices), and the agent's lifecycle with the way
// results find their way back to the window (WindowLink).
//
// Thread-safety: the UI thread makes the link, attaches the window to it
// (attach) and lets go of it (detach) when the window ends or is destroyed.
// Everything else may be called from any thread: the UI thread, a worker of
// an action, an agent's loop. The mutex guards the attached window, the
// current agent and whether its loop runs, the claims and the latest
// search's stop flag; `busy` and `closing` are atomics of their own, and
// `directory` and `services` never change. Nothing reaches the window
// directly: post queues a change to the window's thread, where it runs with
// the window unless the window is closing, detached or destroyed by then.
// The link outlives the window for as long as a worker holds it; workers and
// agent loops are never joined.
#pragma once

#include "login_start.h"

#include "agent/agent.h"
#include "agent/pairing_procedure.h"
#include "core/json.h"
#include "core/status_line.h"
#include "core/stop_flag.h"
#include "doctor/doctor.h"
#include "gateways/discovery.h"
#include "kobra/kobra_pairing.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vx {

class ConnectorWindow;

// The operations the window's actions run; the real ones by default, so
// tests can slow one down or count calls.
struct WindowServices {
  std::function<std::vector<std::string>(std::string_view subnet, std::string_view kind,
                                         const SearchProgressSink& progress)>
      discover;
  std::function<kobra::IdentityVerdict(const std::string& base)> check;
  std::function<ConnectionRecord(const PairRequest& request, bool development,
                                 const std::filesystem::path& directory, const LogSink& progress,
                                 const LanConsent& lan)>
      pair;
  // The certificate a Kobra X paired before shows now, beside its pin.
  std::function<kobra::PinReview(const std::string& url, const std::string& kept_fingerprint)>
      review_pin;
  using MakeAgent = std::function<std::shared_ptr<Agent>(
      const ConnectionRecord& config, const LogSink& log, const std::filesystem::path& directory,
      const ProgressSink& progress)>;
  MakeAgent make_agent;
  // The self-check of the data folder and its saved connection.
  std::function<DoctorReport(const std::filesystem::path& directory, bool development,
                             const DoctorSeams& seams)>
      diagnose;
  // Where the sign-in entry goes, and the program it starts. None for a
  // window on a data folder that entry does not start (--data-folder): the
  // choice is not offered there.
  std::optional<desktop::LoginStart> login = desktop::LoginStart();
  std::function<std::filesystem::path()> program;
  // True when the desktop shows a notification area.
  std::function<bool()> tray_available;
  static WindowServices real();
};

// Runs `work` on a thread of its own that nobody joins: the program ends
// without waiting for it when the window closes.
template <typename F>
void detached(F&& work) {
  std::jthread(std::forward<F>(work)).detach();
}

class WindowLink : public std::enable_shared_from_this<WindowLink> {
 public:
  WindowLink(std::filesystem::path directory, WindowServices services);

  // An action's worker is on its way; the actions refuse to start meanwhile.
  std::atomic<bool> busy{false};
  // The window is ending: nothing posted reaches it any more.
  std::atomic<bool> closing{false};

  // UI thread only. From attach until detach, posted changes run with
  // `window`; the window detaches before it is destroyed.
  void attach(ConnectorWindow& window);
  void detach();

  // Runs `change` on the UI thread with the window, unless it is closing,
  // detached or gone by then.
  void post(std::function<void(ConnectorWindow&)> change);

  // The agent's lifecycle. One agent at most runs (a stopped one only
  // finishes the request it has in flight), and Stop wins over a start still
  // in flight: a start (the resume at start-up, or Connect) claims the launch
  // before its slow part, the claim is refused while the connector is
  // connected or another start is in flight, and Stop withdraws it, so the
  // start's `launch` then starts nothing.
  using Claim = std::uint64_t;
  // A new claim, or 0 when refused.
  Claim claim_launch();
  // Makes an agent for `config` on the calling thread and, unless `claim`
  // was withdrawn, makes it the current agent (ending the claim) and starts
  // its loop on a thread of its own.
  void launch(Claim claim, const ConnectionRecord& config);
  // Ends `claim` for a start that fails or is given up; nothing once ended.
  void end_claim(Claim claim);
  // Stops the current agent, withdraws the claim in flight and ends a
  // search in progress.
  void stop();
  // The stop flag of a search that begins now (its worker's StopScope):
  // Stop sets it, and the search ends within about a second.
  std::shared_ptr<StopFlag> begin_search();
  // True while a start (Connect, the resume) is in flight.
  bool starting() const;
  // True once Stop came after `claim`.
  bool withdrawn(Claim claim) const;
  std::shared_ptr<Agent> current_agent() const;
  // The stop flag of the current agent's loop; Stop sets it.
  std::shared_ptr<StopFlag> current_stop() const;
  // What the current agent last learned, while it is connected; nothing
  // when no agent runs or it was stopped.
  std::optional<AgentHealth> running_health() const;
  // True while the current agent's loop runs and it has not been stopped. A
  // loop that ended by itself (the service removed the connection) leaves
  // the connector unconnected.
  bool connected() const;
  // True while the current agent's loop runs, stopped or not: a stopped one
  // still finishes the job in hand.
  bool agent_running() const;

  // Sets the status line; nothing once the window closes.
  void log(const StatusLine& line);
  // The same for a line of the start `claim`: its progress, its failure or a
  // line of its agent. A job's line goes to the job line under the status
  // line; any other line is dropped once Stop came after the claim, so that
  // the window keeps saying it is stopped.
  void log(Claim claim, const StatusLine& line);
  LogSink log_sink(Claim claim);
  // Where an agent's transfer progress goes: the window's activity row.
  ProgressSink progress_sink();

  const std::filesystem::path directory;
  const WindowServices services;

 private:
  bool connected_locked() const;

  mutable std::mutex mutex_;
  ConnectorWindow* window_ = nullptr;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<StopFlag> agent_stop_;  // the current agent's; its loop's thread shares it
  bool agent_running_ = false;            // the current agent's loop has not returned
  Claim claim_ = 0;                       // the start in flight, or 0
  Claim last_claim_ = 0;
  Claim stopped_through_ = 0;         // the last claim that Stop came after
  std::shared_ptr<StopFlag> search_;  // of the latest search
};

}  // namespace vx
