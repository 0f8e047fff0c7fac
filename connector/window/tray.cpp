/*
 * Paints the notification-area badge and keeps it, the tooltip and the connect action's label in
 * step with the window. State is pulled: refresh() reads the window and its link anew, driven by a
 * half-second timer and by show(), saw(), seen() and the connect action. A warning outlasts the
 * status line that brought it through attention_, which saw() sets and seen() clears.
 */
#include "tray.h"

#include "connector_window.h"
#include "window_texts.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

namespace vx {
namespace {

QColor state_colour(TrayState state) {
  switch (state) {
    case TrayState::connected:
      return QColor("#2ec27e");
    case TrayState::busy:
      return QColor("#e5a50a");
    case TrayState::attention:
      return QColor("#e01b24");
    case TrayState::off:
      break;
  }
  return QColor("#77838a");
}

// A round badge in the state's colour: a "V" for Vorlantix, or "!" when
// something needs the user.
QPixmap badge(TrayState state, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor("#091820"), size / 16.0));
  painter.setBrush(state_colour(state));
  // Half the outline's width, since a pen straddles its path: at size 32 the pen is 2 wide and the
  // circle runs from 1 to 31, so the stroke just fits the pixmap.
  const double edge = size / 32.0;
  painter.drawEllipse(QRectF(edge, edge, size - 2 * edge, size - 2 * edge));
  QPen mark(QColor("#ffffff"), size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(mark);
  painter.setBrush(Qt::NoBrush);
  const double s = size;
  if (state == TrayState::attention) {
    painter.drawLine(QPointF(s / 2, s * 0.25), QPointF(s / 2, s * 0.56));
    // The round cap turns this point into a dot as wide as the pen, 4 pixels at size 32.
    painter.drawPoint(QPointF(s / 2, s * 0.75));
  } else {
    QPainterPath v;
    v.moveTo(s * 0.3, s * 0.3);
    v.lineTo(s * 0.5, s * 0.72);
    v.lineTo(s * 0.7, s * 0.3);
    painter.drawPath(v);
  }
  return pixmap;
}

QIcon state_icon(TrayState state) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(badge(state, size));
  return icon;
}

}  // namespace

TrayIcon::TrayIcon(ConnectorWindow& window) : QObject(&window), window_(window) {
  icon_ = new QSystemTrayIcon(this);
  menu_ = new QMenu(&window);
  menu_->setObjectName("trayMenu");
  show_ = menu_->addAction(texts::TRAY_SHOW);
  menu_->addSeparator();
  connect_ = menu_->addAction(texts::STOP_BUTTON);
  menu_->addSeparator();
  quit_ = menu_->addAction(texts::TRAY_QUIT);
  icon_->setContextMenu(menu_);

  QObject::connect(show_, &QAction::triggered, &window_, &ConnectorWindow::show_window);
  QObject::connect(connect_, &QAction::triggered, this, [this] {
    // Decided by the link at the click, not by the label, which may be up to one timer tick old.
    if (window_.link()->connected()) {
      window_.stop_connector();
    } else {
      window_.show_window();
      window_.connect_printer();
    }
    refresh();
  });
  QObject::connect(quit_, &QAction::triggered, &window_, &ConnectorWindow::quit);
  // Workers change what the icon shows (busy, the agent's loop ending)
  // without a line of their own: the icon looks again now and then.
  auto* timer = new QTimer(this);
  QObject::connect(timer, &QTimer::timeout, this, &TrayIcon::refresh);
  timer->start(500);
  QObject::connect(
      icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
          window_.show_window();
        }
      });
  refresh();
}

TrayIcon::~TrayIcon() {
  // The menu's parent is the window, so it would outlive this object; deleting it also takes it
  // off the window's children, so it is not deleted twice.
  delete menu_;
}

void TrayIcon::show() {
  refresh();
  icon_->show();
}

void TrayIcon::hide() {
  icon_->hide();
}

bool TrayIcon::visible() const {
  return icon_->isVisible();
}

QString TrayIcon::tool_tip() const {
  return icon_->toolTip();
}

QRect TrayIcon::geometry() const {
  return icon_->geometry();
}

void TrayIcon::refresh() {
  const QString status = window_.status();
  const LineClass line_class = window_.status_class();
  const auto& link = window_.link();
  // The order ranks the states. Reconnecting must come before connected(), which only tells that
  // the agent's loop runs unstopped and may be true meanwhile.
  if (attention_ || attention_line(line_class)) {
    state_ = TrayState::attention;
  } else if (window_.working() || line_class == LineClass::reconnecting) {
    state_ = TrayState::busy;
  } else if (link->connected()) {
    state_ = TrayState::connected;
  } else {
    state_ = TrayState::off;
  }
  // Empty at first, so the first call sets an icon; later ticks repaint the six pixmaps only on a
  // change.
  if (drawn_ != state_) {
    icon_->setIcon(state_icon(state_));
    drawn_ = state_;
  }
  icon_->setToolTip(window_.named_in_title() ? window_.windowTitle() + '\n' + status : status);
  connect_->setText(link->connected() ? texts::STOP_BUTTON : texts::CONNECT_BUTTON);
}

void TrayIcon::saw(const QString& text, LineClass line_class) {
  if (needs_user(line_class) && !window_.in_front()) {
    attention_ = true;
    notify(text, true);
  }
  refresh();
}

void TrayIcon::seen() {
  if (!attention_) return;
  attention_ = false;
  // The badge may stay in attention, if the status line's own class still calls for it.
  refresh();
}

void TrayIcon::notify(const QString& text, bool warning) {
  // The 10000 milliseconds are a hint the platform may ignore; the signal below goes out whether
  // or not a balloon appears.
  icon_->showMessage(texts::TITLE, text,
                     warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 10000);
  Q_EMIT notified(text);
}

}  // namespace vx
