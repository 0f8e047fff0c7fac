// The connector's icon in the notification area, while the user keeps the
// connector running there: its colour tells the connection's state, its
// tooltip is the status line's sentence, and its menu shows the window,
// stops or connects, and quits. A notification (balloon) appears only for
// what needs the user: the connection was removed, the printer's
// certificate changed, or a job ended unknown.
//
// Thread-safety: UI thread only, like the window that owns it.
#pragma once

#include "core/status_line.h"

#include <QObject>
#include <QRect>
#include <QString>

#include <optional>
#include <string_view>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vx {

class ConnectorWindow;

enum class TrayState {
  off,        // not connected
  connected,  // connected and the printer answers
  busy,       // pairing, resuming, a job in hand, or waiting to reconnect
  attention,  // something the user must look at
};

// The status lines that leave the icon in "needs attention": what needs the
// user, and trouble to check on this side.
constexpr bool attention_line(LineClass c) {
  return needs_user(c) || c == LineClass::trouble;
}

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(ConnectorWindow& window);
  ~TrayIcon() override;

  void show();
  void hide();
  bool visible() const;

  // Reads the window's state again: icon, tooltip and menu.
  void refresh();
  // A line the window just showed: notified when it needs the user and the
  // window is not in front of them, and then remembered until seen.
  void saw(const QString& text, LineClass line_class);
  // The user looked at the window: what needed attention was seen.
  void seen();
  // Shows a notification with the connector's name as its title; a warning
  // for what needs the user.
  void notify(const QString& text, bool warning = false);

  TrayState state() const { return state_; }
  QString tool_tip() const;
  // Where the icon is on the screen; invalid until a host shows it.
  QRect geometry() const;
  QMenu* menu() const { return menu_; }
  QAction* show_action() const { return show_; }
  QAction* connect_action() const { return connect_; }
  QAction* quit_action() const { return quit_; }

 Q_SIGNALS:
  // After each notification, with its text.
  void notified(const QString& text);

 private:
  ConnectorWindow& window_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* show_ = nullptr;
  QAction* connect_ = nullptr;
  QAction* quit_ = nullptr;
  TrayState state_ = TrayState::off;
  std::optional<TrayState> drawn_;  // the state the icon shows
  bool attention_ = false;          // a sentence that needs the user came, unseen
};

}  // namespace vx
