// The connector's window: paste a code, enter the printer's address and
// credentials, optionally search the subnet or check a Kobra X, connect, and
// stop; look back at recent jobs, or diagnose the connection. Every long
// action takes what it holds (WindowLink::hold_busy, hold_start), runs its
// work on a worker with WindowLink::run and finishes on the UI thread.
//
// Thread-safety: the widget itself belongs to the UI thread. Worker threads
// and the agent thread reach it only through the shared WindowLink
// (window_link.h), which posts every change to the UI thread and drops it
// once the window is closing or gone; workers are never joined and may
// outlive the window.
#pragma once

#include "dialogs.h"
#include "transfer_meter.h"
#include "window_link.h"
#include "window_settings.h"

#include "agent/agent.h"
#include "agent/pairing_procedure.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/status_line.h"
#include "gateways/discovery.h"
#include "kobra/kobra_pairing.h"

#include <QTime>
#include <QWidget>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vx {

class TrayIcon;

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
  void set_status(const StatusLine& line);
  QString status() const;
  LineClass status_class() const { return status_class_; }
  // The smaller line under the status line: the last job's outcome, after
  // the time it came (`at`, else now) as "HH:mm · ".
  void set_job_line(const QString& text, LineClass line_class = LineClass::job,
                    const QTime& at = {});
  // A line of the start `claim` (its progress, its failure or a line of its
  // agent), which came at `at`: a job's line goes to the job line; any
  // other line is dropped once Stop came after the claim, so that the window
  // keeps saying it is stopped.
  void show_start_line(WindowLink::Claim claim, const StatusLine& line, const QTime& at = {});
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
  // OctoPrint: asks it for a key (its Application Keys flow) and puts the
  // granted key into the key field; Stop ends the wait. Moonraker: asks it
  // whether this computer needs a key at all.
  void ask_for_key();
  void connect_printer();
  void stop_connector();
  // Reads the journal on a worker thread, then shows the recent-jobs view.
  void show_recent_jobs();
  // Runs the self-check on a worker thread, with the running agent's last
  // results when one runs, then shows its report.
  void diagnose();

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
  // The session or a service manager ends the program (SIGTERM, SIGINT):
  // stops as "Stop connector" does, lets the job in hand end as Stop ends
  // it, then quits. Called again before that, it quits at once.
  void end_on_request();
  // For a window on a folder given with --data-folder, so that several
  // printers' windows can be told apart: the title, and the tooltip of the
  // icon in the notification area, add the printer's kind and address once
  // a connection is shown, the folder's name before.
  void name_in_title();
  bool named_in_title() const { return named_in_title_; }
  // The icon in the notification area while the choice is on.
  TrayIcon* tray() const { return tray_; }
  // An action or a job is in hand.
  bool working() const;
  // The window is shown and active.
  bool in_front() const;

 Q_SIGNALS:
  // The program should end now (the window was closed, or Quit).
  void ended();
  // A new status or job line was handed to screen readers.
  void announced(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The window's regions, top to bottom, in the order build() makes them.
  void build();
  void build_frame();
  void build_heading();
  // The always-on choices, as two rows `row_height` high.
  QWidget* build_options(int row_height);
  void build_code();
  void build_pairing_fields();
  void build_scan_row();
  void build_lines();
  QWidget* build_job_row();
  void build_activity();
  void build_buttons();
  void build_footer();
  // What a screen reader says of each control, and the Tab order.
  void build_accessibility();
  void connect_actions();
  // What needs attention after a Connect.
  enum class Field { none, code, address };
  // The field to fix after pairing failed at `stage`.
  static Field field_to_fix(PairingStage stage, bool code_decodes);
  // Shows why pairing failed; the field to fix.
  Field pairing_failed(WindowLink::Claim claim, const std::exception_ptr& failure,
                       const std::string& code);
  // Gives the Connect button back and the focus to the field to fix, or to
  // where the user was.
  void connect_ended(Field attend, QWidget* was);
  void show_activity();
  void end_activity();
  // Stops, lets no worker reach the window any more, then `ended`.
  void end_program();
  void save_settings();
  void refresh_tray();
  // Connect's steps once its start is claimed: each takes the busy slot into
  // `start` and hands it on to the next step, or lets it end.
  //
  // Pairs on a worker thread and launches the agent of the new connection.
  void pair_in_background(ActionHold start, const LanConsent& lan, QWidget* was);
  // Fetches the certificate of a Kobra X paired before on a worker thread,
  // then asks for consent showing both fingerprints when it changed.
  void review_pin(ActionHold start, const std::string& kind, const std::string& url,
                  const std::string& kept, QWidget* was);
  void pin_reviewed(ActionHold start, const kobra::PinReview& review, const StatusLine& before,
                    QWidget* was);
  // What the key request came to; `stop` is its stop flag.
  void key_asked(Finished<std::string> asked, const StopFlag& stop);
  void key_need_known(Finished<KeyNeed> known);
  void code_changed();
  void show_kind(const PrinterKind& row);
  void address_changed(const QString& text);
  void show_candidates(const std::vector<FoundPrinter>& found);
  // Beside the subnet field: this computer's own home subnet, when it is
  // another than the field's, with a button that puts it there.
  void update_subnet_note();
  QWidget* place(QWidget* widget, int above, int below);
  // A field under its label, with `beside` (a button) to its right.
  QWidget* field_group(const QString& label, QLineEdit* entry, QWidget* beside = nullptr);

  const bool development_;
  bool named_in_title_ = false;
  // The printer of the connection shown, as the title names it.
  QString printer_label_;
  void update_title();
  const std::shared_ptr<Dialogs> dialogs_;
  const std::shared_ptr<WindowLink> link_;

  QLineEdit* code_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* key_ = nullptr;
  QLineEdit* username_ = nullptr;
  // Beside the key: "Ask OctoPrint for a key" or, for Moonraker, whether one
  // is needed; hidden for the other kinds.
  QPushButton* key_button_ = nullptr;
  QLineEdit* subnet_ = nullptr;
  QWidget* address_group_ = nullptr;
  QWidget* key_group_ = nullptr;
  QWidget* username_group_ = nullptr;
  QLabel* help_ = nullptr;
  QWidget* scan_row_ = nullptr;
  QPushButton* find_button_ = nullptr;
  QComboBox* candidates_ = nullptr;
  QWidget* candidates_box_ = nullptr;
  QLabel* subnet_note_ = nullptr;
  QPushButton* use_subnet_ = nullptr;
  std::optional<Subnet> own_subnet_;
  // Under the address: the address a ".local" name was found at.
  QLabel* address_found_ = nullptr;
  QLabel* status_ = nullptr;
  LineClass status_class_ = LineClass::note;
  // Tells a screen reader of a status or job line it has not heard yet: the
  // lines change without the focus going there, and a poll that finds all as
  // it was must not repeat them.
  // `last` is what was last announced of the same line.
  void announce(const QString& text, LineClass line_class, QString& last);
  QString announced_status_;
  QString announced_job_;
  QLabel* job_ = nullptr;
  QPushButton* recent_button_ = nullptr;
  QPushButton* diagnose_button_ = nullptr;
  QWidget* activity_ = nullptr;
  QLabel* activity_text_ = nullptr;
  QProgressBar* bar_ = nullptr;
  TransferMeter meter_;     // the pace of the transfer in hand
  int activity_shown_ = 0;  // counts what the activity place showed
  QPushButton* check_button_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QCheckBox* start_at_login_box_ = nullptr;
  QCheckBox* notification_area_box_ = nullptr;
  WindowSettings settings_;
  TrayIcon* tray_ = nullptr;
  bool ended_ = false;
  bool end_requested_ = false;
  QVBoxLayout* content_ = nullptr;
  // The printer kind whose fields show: of the code, or of the saved
  // connection once the code is cleared.
  const PrinterKind* kind_ = nullptr;
};

}  // namespace vx
