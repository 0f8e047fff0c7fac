// The connector's window: paste a code, enter the printer's address and
// credentials, optionally search the subnet or check a Kobra X, connect, and
// stop. Every long action runs on a worker thread of its own.
//
// Thread-safety: the widget itself belongs to the UI thread. Worker threads
// and the agent thread reach it only through the shared WindowLink, which
// posts every change to the UI thread and drops it once the window is
// closing or gone; workers are never joined and may outlive the window.
#pragma once

#include "dialogs.h"
#include "login_start.h"
#include "window_settings.h"

#include "agent/agent.h"
#include "agent/pairing_procedure.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "gateways/discovery.h"
#include "kobra/kobra_pairing.h"

#include <QTime>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vx {

class ConnectorWindow;
class TrayIcon;

// The operations the window's actions run; the real ones by default, so
// tests can slow one down or count calls.
struct WindowServices {
  std::function<std::vector<std::string>(std::string_view subnet, std::string_view kind,
                                         const SearchProgressSink& progress)>
      discover;
  std::function<Json(const std::string& base)> check;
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
  // Where the sign-in entry goes, and the program it starts.
  desktop::LoginStart login;
  std::function<std::filesystem::path()> program;
  // True when the desktop shows a notification area.
  std::function<bool()> tray_available;
  static WindowServices real();
};

// What the window shares with its worker threads and the agent thread.
class WindowLink : public std::enable_shared_from_this<WindowLink> {
 public:
  WindowLink(std::filesystem::path directory, WindowServices services);

  std::atomic<bool> busy{false};
  std::atomic<bool> closing{false};

  // Runs `change` on the UI thread with the window, unless it is closing or gone.
  void post(std::function<void(ConnectorWindow&)> change);

  // The agent's lifecycle. One agent at most runs (a stopped one only
  // finishes the request it has in flight), and Stop wins over a start still
  // in flight: a start (the resume at start-up, or Connect) claims the launch
  // before its slow part, the claim is refused while the connector is
  // connected or another start is in flight, and Stop withdraws it, so the
  // start's `launch` then starts nothing. All callable from any thread.
  using Claim = std::uint64_t;
  // A new claim, or 0 when refused.
  Claim claim_launch();
  // Makes an agent for `config` and, unless `claim` was withdrawn, makes it
  // the current agent (ending the claim) and starts its loop on a thread of
  // its own.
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
  // True while the current agent's loop runs and it has not been stopped. A
  // loop that ended by itself (the service removed the connection) leaves
  // the connector unconnected.
  bool connected() const;

  // Sets the status line, from any thread; nothing once the window closes.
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
  friend class ConnectorWindow;
  mutable std::mutex mutex_;
  ConnectorWindow* window_ = nullptr;
  bool connected_locked() const;

  std::shared_ptr<Agent> agent_;
  bool agent_running_ = false;  // the current agent's loop has not returned
  Claim claim_ = 0;             // the start in flight, or 0
  Claim last_claim_ = 0;
  Claim stopped_through_ = 0;         // the last claim that Stop came after
  std::shared_ptr<StopFlag> search_;  // of the latest search
};

class ConnectorWindow : public QWidget {
  Q_OBJECT

 public:
  ConnectorWindow(std::filesystem::path directory, bool development,
                  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>(),
                  WindowServices services = WindowServices::real());
  ~ConnectorWindow() override;

  void log(const StatusLine& line) { link_->log(line); }
  const std::shared_ptr<WindowLink>& link() const { return link_; }

  // The values the program entry fills from a saved connection.
  void set_address(const QString& text);
  void set_key(const QString& text);
  void set_username(const QString& text);
  void set_status(const QString& text, LineClass line_class);
  QString status() const;
  LineClass status_class() const { return status_class_; }
  // The smaller line under the status line: the last job's outcome, after
  // the time it came (`at`, else now) as "HH:mm · ".
  void set_job_line(const QString& text, LineClass line_class = LineClass::job,
                    const QTime& at = {});
  // The activity row under it: the job in hand, with its progress bar while
  // it moves, hidden when the job ended.
  void show_transfer(const TransferProgress& progress);
  // The same for a subnet search; its count stays after the search.
  void show_search(const SearchProgress& progress);
  // The search's count stays for SEARCH_COUNT_SHOWN, then the job line
  // shows again.
  void end_search();
  static constexpr int SEARCH_COUNT_SHOWN = 10000;  // ms
  // Shows the printer of a saved connection record: its kind's fields, and
  // its kind and address (never its key or token) in the help text.
  void show_connection(const ConnectionRecord& record);

  // The actions behind the buttons.
  void find_printer();
  void check_printer();
  void connect_printer();
  void stop_connector();
  // Reads the journal on a worker thread, then shows the recent-jobs view.
  void show_recent_jobs();

  // Always on. The two choices, as the checkboxes set them; each change is
  // saved at once, and the sign-in entry follows its choice.
  void set_start_at_login(bool on);
  void set_notification_area(bool on);
  const WindowSettings& settings() const { return settings_; }
  // True when closing the window hides it in the notification area.
  bool keeps_running_hidden() const;
  // Brings the window back from the notification area, in front.
  void show_window();
  // A start with the session: only the icon shows. A notification area
  // that is not there yet (the desktop's panel may start after the
  // connector) is waited for up to NOTIFICATION_AREA_WAIT; without one the
  // window shows minimised.
  void start_hidden();
  static constexpr int NOTIFICATION_AREA_WAIT = 15000;  // ms
  // Ends the program as closing the window does without the notification
  // area: stops the connector, then `ended`.
  void quit();
  // The icon in the notification area while the choice is on.
  TrayIcon* tray() const { return tray_; }
  // An action or a job is in hand.
  bool working() const;
  // The window is shown and active.
  bool in_front() const;

 Q_SIGNALS:
  // The program should end now (the window was closed, or Quit).
  void ended();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  // What needs attention after a Connect.
  enum class Field { none, code, address };
  // The field to fix after pairing failed at `stage`.
  static Field field_to_fix(PairingStage stage, bool code_decodes);
  // Gives the Connect button back and the focus to the field to fix, or to
  // where the user was.
  void connect_ended(Field attend, QWidget* was);
  void show_activity();
  void end_activity();
  // Stops, lets no worker reach the window any more, then `ended`.
  void end_program();
  void save_settings();
  void refresh_tray();
  // Pairs on a worker thread and launches the agent of the new connection.
  void pair_in_background(WindowLink::Claim claim, const LanConsent& lan, QWidget* was);
  // Fetches the certificate of a Kobra X paired before on a worker thread,
  // then asks for consent showing both fingerprints when it changed.
  void review_pin(WindowLink::Claim claim, const std::string& kind, const std::string& url,
                  const std::string& kept, QWidget* was);
  void pin_reviewed(WindowLink::Claim claim, const kobra::PinReview& review,
                    const StatusLine& before, QWidget* was);
  void code_changed();
  void show_kind(const PrinterKind& row);
  void address_changed(const QString& text);
  void show_candidates(const std::vector<std::string>& addresses);
  QWidget* place(QWidget* widget, int above, int below);
  QWidget* field_group(const QString& label, QLineEdit* entry);

  const bool development_;
  const std::shared_ptr<Dialogs> dialogs_;
  const std::shared_ptr<WindowLink> link_;

  QLineEdit* code_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* key_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* subnet_ = nullptr;
  QWidget* address_group_ = nullptr;
  QWidget* key_group_ = nullptr;
  QWidget* username_group_ = nullptr;
  QLabel* help_ = nullptr;
  QWidget* scan_row_ = nullptr;
  QPushButton* find_button_ = nullptr;
  QComboBox* candidates_ = nullptr;
  QWidget* candidates_box_ = nullptr;
  QLabel* status_ = nullptr;
  LineClass status_class_ = LineClass::note;
  QLabel* job_ = nullptr;
  QPushButton* recent_button_ = nullptr;
  QWidget* activity_ = nullptr;
  QLabel* activity_text_ = nullptr;
  QProgressBar* bar_ = nullptr;
  int activity_shown_ = 0;  // counts what the activity place showed
  QPushButton* check_button_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QCheckBox* start_at_login_box_ = nullptr;
  QCheckBox* notification_area_box_ = nullptr;
  WindowSettings settings_;
  TrayIcon* tray_ = nullptr;
  bool ended_ = false;
  QVBoxLayout* content_ = nullptr;
  // The printer kind whose fields show: of the code, or of the saved
  // connection once the code is cleared.
  const PrinterKind* kind_ = nullptr;
};

}  // namespace vx
