#include "window_link.h"

#include "connector_window.h"

#include "core/interfaces.h"
#include "kobra/kobra_lan.h"

#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QTime>

namespace vx {

WindowServices WindowServices::real() {
  WindowServices s;
  s.discover = [](std::string_view subnet, std::string_view kind,
                  const SearchProgressSink& progress) {
    return search_printers(subnet, kind, progress);
  };
  s.own_subnet = &own_home_subnet;
  s.resolve_name = [](const std::string& typed) { return resolve_local_name(typed); };
  s.check = [](const std::string& base) { return kobra::check_kobra(base); };
  s.request_key = [](const std::string& address, const std::function<void()>& waiting) {
    return request_app_key(address, waiting);
  };
  s.key_need = &moonraker_key_need;
  s.pair = &pair_connector;
  s.review_pin = &kobra::review_pin;
  s.make_agent = [](const ConnectionRecord& config, const LogSink& log,
                    const std::filesystem::path& dir, const ProgressSink& progress) {
    return std::make_shared<Agent>(config, log, dir, AgentSeams{.progress = progress});
  };
  s.diagnose = &vx::diagnose;
  s.program = &desktop::program_file;
  s.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  return s;
}

WindowLink::WindowLink(std::filesystem::path dir, WindowServices s)
    : directory(std::move(dir)), services(std::move(s)) {}

void WindowLink::attach(ConnectorWindow& window) {
  std::lock_guard lock(mutex_);
  window_ = &window;
}

void WindowLink::detach() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
}

void WindowLink::post(std::function<void(ConnectorWindow&)> change) {
  std::unique_lock lock(mutex_);
  if (window_ == nullptr || closing) {
    lock.unlock();
    // Dropped outside the lock: what it holds (an action's hold) ends now,
    // and ending a claim takes the lock.
    change = nullptr;
    return;
  }
  ConnectorWindow* window = window_;
  // A change still queued when the window is destroyed is dropped by Qt.
  QMetaObject::invokeMethod(
      window, [window, change = std::move(change)] { change(*window); }, Qt::QueuedConnection);
}

void WindowLink::log(const StatusLine& line) {
  QString text = QString::fromStdString(line.text);
  post(
      [text, line_class = line.line_class](ConnectorWindow& w) { w.set_status(text, line_class); });
}

void WindowLink::log(Claim claim, const StatusLine& line) {
  // Decided on the UI thread, where Stop runs: a line posted just before a
  // Stop still finds it when it arrives.
  QTime at = QTime::currentTime();
  post([claim, line, at](ConnectorWindow& w) { w.show_start_line(claim, line, at); });
}

LogSink WindowLink::log_sink(Claim claim) {
  // An agent keeps its sink for its whole life while the link keeps the
  // agent: the sink only looks the link up, so neither keeps the other alive.
  return [weak = weak_from_this(), claim](const StatusLine& line) {
    if (auto self = weak.lock()) self->log(claim, line);
  };
}

ProgressSink WindowLink::progress_sink() {
  return [weak = weak_from_this()](const TransferProgress& progress) {
    if (auto self = weak.lock()) {
      self->post([progress](ConnectorWindow& w) { w.show_transfer(progress); });
    }
  };
}

WindowLink::Claim WindowLink::claim_launch() {
  std::lock_guard lock(mutex_);
  if (claim_ != 0 || connected_locked()) return 0;
  claim_ = ++last_claim_;
  return claim_;
}

void WindowLink::end_claim(Claim claim) {
  std::lock_guard lock(mutex_);
  if (claim_ == claim) claim_ = 0;
}

ActionHold WindowLink::hold_busy() {
  ActionHold hold;
  hold.link_ = shared_from_this();
  hold.take_busy();
  return hold;
}

ActionHold WindowLink::hold_start() {
  ActionHold hold;
  hold.link_ = shared_from_this();
  hold.claim_ = claim_launch();
  return hold;
}

ActionHold::ActionHold(ActionHold&& other) noexcept
    : link_(std::move(other.link_)),
      busy_(std::exchange(other.busy_, false)),
      claim_(std::exchange(other.claim_, 0)) {}

ActionHold& ActionHold::operator=(ActionHold&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
    busy_ = std::exchange(other.busy_, false);
    claim_ = std::exchange(other.claim_, 0);
  }
  return *this;
}

bool ActionHold::take_busy() {
  if (busy_) return true;
  if (link_ == nullptr) return false;
  bool free = false;
  busy_ = link_->busy_.compare_exchange_strong(free, true);
  return busy_;
}

void ActionHold::release() {
  if (link_ == nullptr) return;
  if (claim_ != 0) link_->end_claim(std::exchange(claim_, 0));
  if (std::exchange(busy_, false)) link_->busy_ = false;
}

void WindowLink::stop() {
  std::lock_guard lock(mutex_);
  claim_ = 0;
  stopped_through_ = last_claim_;
  if (agent_stop_) agent_stop_->set();
  if (search_) search_->set();
}

std::shared_ptr<StopFlag> WindowLink::begin_search() {
  std::lock_guard lock(mutex_);
  search_ = std::make_shared<StopFlag>();
  return search_;
}

bool WindowLink::starting() const {
  std::lock_guard lock(mutex_);
  return claim_ != 0;
}

bool WindowLink::withdrawn(Claim claim) const {
  std::lock_guard lock(mutex_);
  return claim <= stopped_through_;
}

void WindowLink::launch(Claim claim, const ConnectionRecord& config) {
  auto agent = services.make_agent(config, log_sink(claim), directory, progress_sink());
  // A printer followed to a new address shows there, as a new pairing would.
  agent->on_move([weak = weak_from_this()](const ConnectionRecord& moved) {
    if (auto self = weak.lock()) {
      self->post([moved](ConnectorWindow& w) {
        w.show_connection(moved);
        w.set_address(QString::fromStdString(moved.url.value_or("")));
      });
    }
  });
  auto stop = std::make_shared<StopFlag>();
  {
    // Checked and taken under the lock that stop() holds: either Stop came
    // first and nothing launches, or it finds this agent and stops it (its
    // loop then ends before its first poll).
    std::lock_guard lock(mutex_);
    if (claim == 0 || claim_ != claim) return;
    claim_ = 0;
    agent_ = agent;
    agent_stop_ = stop;
    agent_running_ = true;
  }
  detached([weak = weak_from_this(), agent, stop] {
    try {
      agent->run(*stop);
    } catch (...) {
      // The loop reports its own failures on the status line.
    }
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      if (self->agent_ == agent) self->agent_running_ = false;
    }
  });
}

std::shared_ptr<Agent> WindowLink::current_agent() const {
  std::lock_guard lock(mutex_);
  return agent_;
}

std::shared_ptr<StopFlag> WindowLink::current_stop() const {
  std::lock_guard lock(mutex_);
  return agent_stop_;
}

std::optional<AgentHealth> WindowLink::running_health() const {
  std::shared_ptr<Agent> agent;
  {
    std::lock_guard lock(mutex_);
    if (!connected_locked()) return std::nullopt;
    agent = agent_;
  }
  // Outside the link's lock, which then never waits for the agent's.
  return agent->health();
}

bool WindowLink::connected() const {
  std::lock_guard lock(mutex_);
  return connected_locked();
}

bool WindowLink::agent_running() const {
  std::lock_guard lock(mutex_);
  return agent_ && agent_running_;
}

bool WindowLink::connected_locked() const {
  return agent_ && agent_running_ && !agent_stop_->is_set();
}

}  // namespace vx
