// What the window shares with the threads it starts: the operations its
// actions run (WindowServices), the agent's lifecycle with the way results
// find their way back to the window (WindowLink), and the one way an action
// runs its work off the UI thread (WindowLink::run) with what it holds
// meanwhile (ActionHold).
//
// Thread-safety: the UI thread makes the link, attaches the window to it
// (attach) and lets go of it (detach) when the window ends or is destroyed;
// it alone takes holds and starts actions (hold_busy, hold_start, run).
// Everything else may be called from any thread: the UI thread, a worker of
// an action, an agent's loop. The mutex guards the attached window, the
// current agent and whether its loop runs, the claims and the latest
// search's stop flag; the busy flag and `closing` are atomics of their own,
// and `directory` and `services` never change. Nothing reaches the window
// directly: post queues a change to the window's thread, where it runs with
// the window unless the window is closing, detached or destroyed by then.
// An action's work runs on a worker; its completion runs on the UI thread,
// or never when the window is gone by then, and its hold ends either way.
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
#include "gateways/printer_keys.h"
#include "kobra/kobra_pairing.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vx {

class ActionHold;
class ConnectorWindow;
template <typename Result>
struct Finished;

// The operations the window's actions run; the real ones by default, so
// tests can slow one down or count calls.
struct WindowServices {
  // Find printer: the printers that announce themselves, then the subnet.
  std::function<std::vector<FoundPrinter>(std::string_view subnet, std::string_view kind,
                                          const SearchProgressSink& progress)>
      discover;
  // The home subnet this computer is on (beside the subnet field).
  std::function<std::optional<Subnet>()> own_subnet;
  // A ".local" name typed as the address, looked up (resolve_local_name).
  std::function<LocalName(const std::string& typed)> resolve_name;
  std::function<kobra::IdentityVerdict(const std::string& base)> check;
  std::function<ConnectionRecord(const PairRequest& request, bool development,
                                 const std::filesystem::path& directory, const LogSink& progress,
                                 const LanConsent& lan)>
      pair;
  // A key without copying one: OctoPrint's Application Keys request, which
  // calls `waiting` once the user can allow it in OctoPrint's page, and
  // whether a Moonraker lets this computer in without a key.
  std::function<std::string(const std::string& address, const std::function<void()>& waiting)>
      request_key;
  std::function<KeyNeed(const std::string& address)> key_need;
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

  // The window is ending: nothing posted reaches it any more.
  std::atomic<bool> closing{false};

  // UI thread only. From attach until detach, posted changes run with
  // `window`; the window detaches before it is destroyed.
  void attach(ConnectorWindow& window);
  void detach();

  // Runs `change` on the UI thread with the window, unless it is closing,
  // detached or gone by then. A change that never runs is destroyed where
  // it is dropped, which ends any hold it owns.
  void post(std::function<void(ConnectorWindow&)> change);

  // The holds of the window's actions, taken on the UI thread; empty when
  // refused. A search, a check and a pairing share one slot: the window
  // refuses another of them while one is in hand (busy).
  ActionHold hold_busy();
  // A start of the agent (the resume at start-up, Connect): its claim of
  // the launch (see Claim below), without the slot.
  ActionHold hold_start();
  // True while an action holds the slot.
  bool busy() const { return busy_; }

  // Runs an action's `work(link)` on a thread of its own, then
  // `done(window, finished)` on the UI thread, where `finished` carries
  // `hold` and what the work came to: its result, or the exception it
  // failed with. The hold ends with `finished` (once `done` returns, unless
  // `done` moves it on), and also when `done` never runs because the window
  // is closing or gone by the time the work ends.
  template <typename Work, typename Done>
  void run(ActionHold hold, Work work, Done done);
  // The same for an action that holds nothing.
  template <typename Work, typename Done>
  void run(Work work, Done done);

  // The agent's lifecycle. One agent at most runs (a stopped one only
  // finishes the request it has in flight), and Stop wins over a start still
  // in flight: a start (the resume at start-up, or Connect) claims the launch
  // before its slow part, the claim is refused while the connector is
  // connected or another start is in flight, and Stop withdraws it, so the
  // start's `launch` then starts nothing.
  using Claim = std::uint64_t;
  // Makes an agent for `config` on the calling thread and, unless `claim`
  // was withdrawn, makes it the current agent (ending the claim) and starts
  // its loop on a thread of its own.
  void launch(Claim claim, const ConnectionRecord& config);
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
  // line of its agent, shown as ConnectorWindow::show_start_line shows it.
  void log(Claim claim, const StatusLine& line);
  LogSink log_sink(Claim claim);
  // Where an agent's transfer progress goes: the window's activity row.
  ProgressSink progress_sink();

  const std::filesystem::path directory;
  const WindowServices services;

 private:
  friend class ActionHold;
  // A new claim, or 0 when refused.
  Claim claim_launch();
  // Ends `claim`; nothing once ended.
  void end_claim(Claim claim);
  bool connected_locked() const;

  std::atomic<bool> busy_{false};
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

// What an action holds from its start on the UI thread to its end: the
// window's one action slot (WindowLink::busy) or a start's claim of the
// launch, or both. Each ends exactly once: at release, or when the hold is
// destroyed, on whatever thread that happens: the UI thread after an
// action's completion, a worker whose completion was dropped because the
// window was gone, or either while an exception unwinds. Moving hands both
// on; a default hold, or one moved from, holds nothing. A hold is used by
// one thread at a time; WindowLink::run carries it from the UI thread to a
// worker and back.
class ActionHold {
 public:
  ActionHold() = default;
  ActionHold(ActionHold&& other) noexcept;
  ActionHold& operator=(ActionHold&& other) noexcept;
  ActionHold(const ActionHold&) = delete;
  ActionHold& operator=(const ActionHold&) = delete;
  ~ActionHold() { release(); }

  // True while it holds the slot or a claim.
  explicit operator bool() const { return busy_ || claim_ != 0; }
  // The claim it holds, or 0.
  WindowLink::Claim claim() const { return claim_; }
  // Takes the slot too (a start that goes on to a worker the window waits
  // for); false while another action holds it.
  bool take_busy();
  void release();

 private:
  friend class WindowLink;
  std::shared_ptr<WindowLink> link_;
  bool busy_ = false;
  WindowLink::Claim claim_ = 0;
};

// What an action's work came to, as its completion receives it on the UI
// thread. A work without a result gives std::monostate.
template <typename Result = std::monostate>
struct Finished {
  ActionHold hold;               // ends with this, unless moved on
  std::optional<Result> result;  // empty when the work failed
  std::exception_ptr failure;    // what it failed with
};

// `failure` as an `E` (a copy), when it is one.
template <typename E>
std::optional<E> caught(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

template <typename Work, typename Done>
void WindowLink::run(ActionHold hold, Work work, Done done) {
  using Returned = std::invoke_result_t<Work&, WindowLink&>;
  using Result = std::conditional_t<std::is_void_v<Returned>, std::monostate, Returned>;
  auto finished = std::make_shared<Finished<Result>>();
  finished->hold = std::move(hold);
  detached([self = shared_from_this(), finished = std::move(finished), work = std::move(work),
            done = std::move(done)]() mutable {
    try {
      if constexpr (std::is_void_v<Returned>) {
        work(*self);
        finished->result.emplace();
      } else {
        finished->result.emplace(work(*self));
      }
    } catch (...) {
      finished->failure = std::current_exception();
    }
    // The completion owns what the action holds from here on: dropped
    // unrun, it still ends the hold.
    self->post([finished = std::move(finished), done = std::move(done)](ConnectorWindow& window) {
      done(window, std::move(*finished));
    });
  });
}

template <typename Work, typename Done>
void WindowLink::run(Work work, Done done) {
  run(ActionHold(), std::move(work), std::move(done));
}

}  // namespace vx
