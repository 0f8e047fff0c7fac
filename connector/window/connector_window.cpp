#include "connector_window.h"

#include "desktop.h"
#include "diagnosis.h"
#include "recent_jobs.h"
#include "startup.h"
#include "tray.h"
#include "window_texts.h"

#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "core/addresses.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/failure.h"
#include "core/pairing.h"
#include "core/platform.h"
#include "core/printer_kinds.h"
#include "core/text.h"
#include "gateways/discovery.h"
#include "gateways/printer_keys.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vx {
namespace {

std::string trimmed(const QLineEdit* entry) {
  return entry->text().trimmed().toStdString();
}

// The printer kind of a decodable code, or nullptr (the watch and the
// actions never report a code that does not decode).
const PrinterKind* code_kind(const std::string& code, bool development) {
  try {
    return find_printer_kind(pairing_code(code, development)["kind"].get<std::string>());
  } catch (...) {
    return nullptr;
  }
}

QFont ui_font(int points, bool bold = false) {
  QFont font;
  font.setFamilies({"Segoe UI", "Noto Sans", "DejaVu Sans"});
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

// The height of one line of a wrapped label in `font`: the label lays out
// each line at a whole pixel height.
int line_height(const QFont& font) {
  QFontMetricsF metrics(font);
  return static_cast<int>(std::ceil(std::max(metrics.height(), metrics.lineSpacing())));
}

// A label that wraps at a fixed width, also when its row is wider: the
// layout asks its height for the row's width, the text wraps at its own.
class WrappedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  int heightForWidth(int width) const override {
    return QLabel::heightForWidth(std::min(width, maximumWidth()));
  }
};

QLabel* wrapped_label(const QString& text, int wrap) {
  auto* label = new WrappedLabel(text);
  label->setWordWrap(true);
  label->setMaximumWidth(wrap);
  return label;
}

void tall_entry(QLineEdit* entry) {
  entry->setMinimumHeight(entry->sizeHint().height() + 5);
}

// What Diagnose's worker hands the view.
struct Diagnosis {
  DoctorReport report;
  bool offer_set_aside = false;  // a job history the connector cannot read
};

}  // namespace

ConnectorWindow::ConnectorWindow(std::filesystem::path directory, bool development,
                                 std::shared_ptr<Dialogs> dialogs, WindowServices services)
    : development_(development),
      dialogs_(std::move(dialogs)),
      link_(std::make_shared<WindowLink>(std::move(directory), std::move(services))) {
  link_->attach(*this);
  settings_ = load_window_settings(link_->directory);
  build();
  update_subnet_note();
  if (settings_.notification_area) set_notification_area(true);
}

ConnectorWindow::~ConnectorWindow() {
  link_->detach();
}

QWidget* ConnectorWindow::place(QWidget* widget, int above, int below) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, above, 0, below);
  layout->setSpacing(0);
  layout->addWidget(widget);
  content_->addWidget(box);
  return box;
}

QWidget* ConnectorWindow::field_group(const QString& label, QLineEdit* entry, QWidget* beside) {
  auto* group = new QWidget;
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(0, 10, 0, 0);
  layout->setSpacing(4);
  auto* caption = new QLabel(label);
  caption->setFont(ui_font(10));
  layout->addWidget(caption);
  tall_entry(entry);
  if (beside == nullptr) {
    layout->addWidget(entry);
  } else {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(entry, 1);
    beside->setFixedHeight(entry->minimumHeight());
    row->addWidget(beside);
    layout->addLayout(row);
  }
  group->hide();
  return group;
}

void ConnectorWindow::build() {
  build_frame();
  build_heading();
  build_code();
  build_pairing_fields();
  build_scan_row();
  build_lines();
  build_buttons();
  build_footer();
  build_accessibility();
  connect_actions();
}

void ConnectorWindow::build_frame() {
  setObjectName("window");
  update_title();
  resize(650, 830);
  setMinimumSize(600, 780);
  setFont(ui_font(10));
  // Only for the window's own content: message boxes are children of the
  // window and would take the dark label background and light text too.
  setStyleSheet(
      "QWidget#window, QWidget#content, QWidget#content QLabel { background: #091820; }"
      "QWidget#content QLabel { color: #e9fbff; }"
      "QWidget#content QPushButton { padding: 9px; }");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  content->setObjectName("content");
  outer->addWidget(content);
  content_ = new QVBoxLayout(content);
  content_->setContentsMargins(26, 26, 26, 26);
  content_->setSpacing(0);
}

void ConnectorWindow::build_heading() {
  auto* heading = new QLabel(texts::TITLE);
  heading->setObjectName("heading");
  heading->setFont(ui_font(21, true));
  // The always-on choices stand beside the heading, where the window has
  // room to spare: the rest of it already fills its minimum height.
  auto* top = new QWidget;
  auto* top_layout = new QHBoxLayout(top);
  top_layout->setContentsMargins(0, 0, 0, 0);
  top_layout->setSpacing(12);
  top_layout->addWidget(heading, 0, Qt::AlignLeft | Qt::AlignVCenter);
  top_layout->addStretch();
  // Two rows as high as the heading together.
  QWidget* choices = build_options(heading->sizeHint().height() / 2);
  top_layout->addWidget(choices, 0, Qt::AlignRight | Qt::AlignVCenter);
  place(top, 0, 0);
}

QWidget* ConnectorWindow::build_options(int row_height) {
  auto* choices = new QWidget;
  choices->setObjectName("choices");
  auto* choices_layout = new QVBoxLayout(choices);
  choices_layout->setContentsMargins(0, 0, 0, 0);
  choices_layout->setSpacing(0);
  start_at_login_box_ = new QCheckBox(texts::START_AT_LOGIN);
  start_at_login_box_->setObjectName("startAtLogin");
  notification_area_box_ = new QCheckBox(texts::NOTIFICATION_AREA);
  notification_area_box_->setObjectName("notificationArea");
  for (auto* box : {start_at_login_box_, notification_area_box_}) {
    // Light text on the dark window; the check mark keeps its own colour
    // inside the white box.
    QPalette light = box->palette();
    light.setColor(QPalette::Active, QPalette::WindowText, QColor("#e9fbff"));
    light.setColor(QPalette::Inactive, QPalette::WindowText, QColor("#e9fbff"));
    light.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#7d8f96"));
    box->setPalette(light);
    box->setFont(ui_font(9));
    box->setFixedHeight(std::min(box->sizeHint().height(), row_height));
    choices_layout->addWidget(box);
  }
  if (link_->services.login) {
    start_at_login_box_->setChecked(link_->services.login->enabled());
  } else {
    start_at_login_box_->setEnabled(false);
    start_at_login_box_->setToolTip(texts::NO_LOGIN_START_HERE);
  }
  notification_area_box_->setChecked(settings_.notification_area);
  notification_area_box_->setToolTip(texts::NOTIFICATION_AREA_HELP);
  if (!link_->services.tray_available() && !settings_.notification_area) {
    notification_area_box_->setEnabled(false);
    notification_area_box_->setToolTip(texts::NO_NOTIFICATION_AREA);
  }
  return choices;
}

void ConnectorWindow::build_code() {
  place(wrapped_label(texts::INTRO, 510), 8, 20);
  place(new QLabel(texts::STEP_ONE), 10, 4);
  code_ = new QLineEdit;
  code_->setObjectName("code");
  tall_entry(code_);
  place(code_, 0, 0);
  place(wrapped_label(texts::CODE_NOTE, 580), 4, 4);
}

// The fields a printer kind asks for, hidden until a code names the kind,
// and the help text for that kind.
void ConnectorWindow::build_pairing_fields() {
  address_ = new QLineEdit;
  address_->setObjectName("address");
  key_ = new QLineEdit;
  key_->setObjectName("key");
  key_->setEchoMode(QLineEdit::Password);
  // Every character of the key shows as "*", whatever mark the style uses.
  key_->setStyleSheet("lineedit-password-character: 42;");
  username_ = new QLineEdit;
  username_->setObjectName("username");
  key_button_ = new QPushButton(texts::ASK_KEY_BUTTON);
  key_button_->setObjectName("askKey");
  key_button_->setFont(ui_font(10));
  // As high as the field beside it, not as the window's large buttons.
  key_button_->setStyleSheet("padding: 2px 10px;");
  key_button_->hide();
  auto* fields = new QWidget;
  fields->setObjectName("fields");
  auto* fields_layout = new QVBoxLayout(fields);
  fields_layout->setContentsMargins(0, 0, 0, 0);
  fields_layout->setSpacing(0);
  address_group_ = field_group(texts::ADDRESS_LABEL, address_);
  address_found_ = new QLabel;
  address_found_->setObjectName("addressFound");
  address_found_->setFont(ui_font(8));
  address_found_->hide();
  address_group_->layout()->addWidget(address_found_);
  key_group_ = field_group(texts::KEY_LABEL, key_, key_button_);
  username_group_ = field_group(texts::USERNAME_LABEL, username_);
  fields_layout->addWidget(address_group_);
  fields_layout->addWidget(key_group_);
  fields_layout->addWidget(username_group_);
  place(fields, 0, 0);

  help_ = wrapped_label(texts::HELP_INITIAL, 580);
  help_->setObjectName("help");
  place(help_, 12, 12);
}

// The subnet to search and its button, then the addresses found.
void ConnectorWindow::build_scan_row() {
  auto* row = new QWidget;
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(8);
  subnet_ = new QLineEdit(texts::SUBNET_INITIAL);
  subnet_->setObjectName("subnet");
  subnet_->setFixedWidth(subnet_->fontMetrics().horizontalAdvance(QString(19, '0')) + 12);
  find_button_ = new QPushButton(texts::FIND_BUTTON);
  find_button_->setObjectName("find");
  subnet_note_ = new QLabel;
  subnet_note_->setObjectName("subnetNote");
  subnet_note_->setFont(ui_font(8));
  subnet_note_->hide();
  use_subnet_ = new QPushButton(texts::USE_SUBNET);
  use_subnet_->setObjectName("useSubnet");
  // A small button, as the footer's: the note is a hint, not a step.
  use_subnet_->setFont(ui_font(8));
  use_subnet_->setStyleSheet("padding: 2px 8px;");
  use_subnet_->hide();
  row_layout->addWidget(subnet_);
  row_layout->addWidget(find_button_);
  row_layout->addStretch();
  // Under the field, where the row has room for the whole sentence.
  auto* note_row = new QWidget;
  auto* note_layout = new QHBoxLayout(note_row);
  note_layout->setContentsMargins(0, 4, 0, 0);
  note_layout->setSpacing(8);
  note_layout->addWidget(subnet_note_);
  note_layout->addWidget(use_subnet_);
  note_layout->addStretch();
  note_row->hide();
  auto* rows = new QWidget;
  auto* rows_layout = new QVBoxLayout(rows);
  rows_layout->setContentsMargins(0, 0, 0, 0);
  rows_layout->setSpacing(0);
  rows_layout->addWidget(row);
  rows_layout->addWidget(note_row);
  scan_row_ = place(rows, 0, 0);
  scan_row_->setObjectName("scanRow");

  candidates_ = new QComboBox;
  candidates_->setObjectName("candidates");
  candidates_->setEditable(false);
  // An address that is none of the candidates shows as the placeholder
  // (see address_changed); it is a value, so it is drawn like one.
  QPalette palette = candidates_->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::PlaceholderText, palette.color(group, QPalette::ButtonText));
  }
  candidates_->setPalette(palette);
  candidates_box_ = place(candidates_, 4, 4);
}

// The status line, and under it the job row.
void ConnectorWindow::build_lines() {
  auto* lines = new QWidget;
  auto* lines_layout = new QVBoxLayout(lines);
  lines_layout->setContentsMargins(0, 0, 0, 0);
  lines_layout->setSpacing(0);
  status_ = wrapped_label(texts::STATUS_INITIAL, 510);
  status_->setObjectName("status");
  QWidget* job_row = build_job_row();
  lines_layout->addWidget(status_);
  lines_layout->addWidget(job_row);
  // Room for two status lines (every line of a running connection fits in
  // two) and the job line, so that the buttons below stay where they are
  // while the lines change. Only a long failure of Connect needs more.
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status_->setMinimumHeight(2 * line_height(ui_font(10)));
  job_->setMinimumHeight(line_height(ui_font(8)));
  QSizePolicy keep = job_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  job_->setSizePolicy(keep);
  place(lines, 10, 10);
}

// The job line and the activity share one place, the whole width: a job in
// hand (or a search) shows there until it ends, then the last job's line
// again.
QWidget* ConnectorWindow::build_job_row() {
  job_ = wrapped_label("", QWIDGETSIZE_MAX);  // wraps only at the row's width
  job_->setObjectName("job");
  job_->setFont(ui_font(8));
  job_->hide();
  build_activity();

  auto* job_row = new QWidget;
  auto* job_layout = new QGridLayout(job_row);
  job_layout->setContentsMargins(0, 0, 0, 0);
  job_layout->addWidget(job_, 0, 0);
  job_layout->addWidget(activity_, 0, 0);
  return job_row;
}

// The activity: what is in hand, and its progress bar.
void ConnectorWindow::build_activity() {
  activity_ = new QWidget;
  activity_->setObjectName("activity");
  auto* activity_layout = new QHBoxLayout(activity_);
  activity_layout->setContentsMargins(0, 0, 0, 0);
  activity_layout->setSpacing(10);
  activity_text_ = new QLabel;
  activity_text_->setObjectName("activityText");
  activity_text_->setFont(ui_font(8));
  bar_ = new QProgressBar;
  bar_->setObjectName("progress");
  bar_->setFixedSize(150, line_height(ui_font(8)));
  bar_->setFont(ui_font(8));
  bar_->setFormat(texts::PROGRESS);
  activity_layout->addWidget(activity_text_, 1);
  activity_layout->addWidget(bar_);
  activity_->hide();
}

void ConnectorWindow::build_buttons() {
  check_button_ = new QPushButton(texts::CHECK_BUTTON);
  check_button_->setObjectName("check");
  check_button_->setEnabled(false);
  place(check_button_, 5, 5);
  connect_button_ = new QPushButton(texts::CONNECT_BUTTON);
  connect_button_->setObjectName("connect");
  place(connect_button_, 5, 5);
  stop_button_ = new QPushButton(texts::STOP_BUTTON);
  stop_button_->setObjectName("stop");
  place(stop_button_, 5, 5);
  for (auto* button : {find_button_, check_button_, connect_button_, stop_button_}) {
    button->setFont(ui_font(10));
  }
}

// The footer, and "Recent jobs" over "Diagnose" at its right: the job row
// above keeps the whole width for the activity and the job line, and the
// two small buttons one above the other are no higher than the footer's
// lines, so the window needs no more height for them.
void ConnectorWindow::build_footer() {
  auto* footer = wrapped_label(
      QString(texts::FOOTER_VERSION).arg(QString(texts::FOOTER), QString(VERSION)), 510);
  footer->setObjectName("footer");
  recent_button_ = new QPushButton(texts::RECENT_BUTTON);
  recent_button_->setObjectName("recent");
  diagnose_button_ = new QPushButton(texts::DIAGNOSE_BUTTON);
  diagnose_button_->setObjectName("diagnose");
  auto* side = new QWidget;
  auto* side_layout = new QVBoxLayout(side);
  side_layout->setContentsMargins(0, 0, 0, 0);
  side_layout->setSpacing(4);
  for (QPushButton* button : {recent_button_, diagnose_button_}) {
    button->setFont(ui_font(8));
    button->setStyleSheet("padding: 2px 8px;");
    side_layout->addWidget(button);
  }
  // As wide while it runs as before, so the footer beside it keeps its lines.
  diagnose_button_->setText(texts::DIAGNOSING_BUTTON);
  diagnose_button_->setMinimumWidth(diagnose_button_->sizeHint().width());
  diagnose_button_->setText(texts::DIAGNOSE_BUTTON);
  auto* row = new QWidget;
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(10);
  row_layout->addWidget(footer, 1);
  row_layout->addWidget(side, 0, Qt::AlignRight | Qt::AlignBottom);
  place(row, 12, 12);
  content_->addStretch();
}

void ConnectorWindow::build_accessibility() {
  struct Described {
    QWidget* widget;
    WindowText name;
    std::optional<WindowText> description;
  };
  const Described described[] = {
      {code_, texts::A11Y_CODE, texts::CODE_NOTE},
      {address_, texts::ADDRESS_LABEL, std::nullopt},
      {key_, texts::KEY_LABEL, texts::A11Y_KEY},
      {key_button_, texts::ASK_KEY_BUTTON, texts::A11Y_ASK_KEY},
      {username_, texts::USERNAME_LABEL, std::nullopt},
      {subnet_, texts::A11Y_SUBNET, std::nullopt},
      {find_button_, texts::FIND_BUTTON, texts::A11Y_FIND},
      {use_subnet_, texts::USE_SUBNET, texts::A11Y_USE_SUBNET},
      {candidates_, texts::A11Y_CANDIDATES, std::nullopt},
      {check_button_, texts::CHECK_BUTTON, texts::A11Y_CHECK},
      {connect_button_, texts::CONNECT_BUTTON, std::nullopt},
      {stop_button_, texts::STOP_BUTTON, std::nullopt},
      {recent_button_, texts::RECENT_BUTTON, std::nullopt},
      {diagnose_button_, texts::DIAGNOSE_BUTTON, texts::A11Y_DIAGNOSE},
      {start_at_login_box_, texts::START_AT_LOGIN, std::nullopt},
      {notification_area_box_, texts::NOTIFICATION_AREA, texts::NOTIFICATION_AREA_HELP},
      {bar_, texts::A11Y_PROGRESS, std::nullopt},
  };
  for (const Described& d : described) {
    d.widget->setAccessibleName(d.name);
    if (d.description) d.widget->setAccessibleDescription(*d.description);
  }
  // A label's name is its text, and a change of it is announced as such
  // (QLabel tells assistive technology); the description says which line
  // it is.
  for (auto [label, what] :
       {std::pair{help_, texts::A11Y_HELP}, std::pair{status_, texts::A11Y_STATUS},
        std::pair{job_, texts::A11Y_JOB}, std::pair{activity_text_, texts::A11Y_ACTIVITY}}) {
    label->setAccessibleDescription(what);
  }
  // The order a person fills the window in: the code, the printer's fields,
  // the search, the actions, then the rest.
  QWidget* const order[] = {code_,
                            address_,
                            key_,
                            key_button_,
                            username_,
                            subnet_,
                            find_button_,
                            use_subnet_,
                            candidates_,
                            check_button_,
                            connect_button_,
                            stop_button_,
                            recent_button_,
                            diagnose_button_,
                            start_at_login_box_,
                            notification_area_box_};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  // The buttons are reached by Tab (and pressed by Space or Enter); the
  // labels, which only show text, are not.
  for (QPushButton* button : {key_button_, find_button_, use_subnet_, check_button_,
                              connect_button_, stop_button_, recent_button_, diagnose_button_}) {
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAutoDefault(true);
  }
}

void ConnectorWindow::connect_actions() {
  // Enter in any of the pairing fields connects, as the window's one main
  // action.
  for (QLineEdit* entry : {code_, address_, key_, username_}) {
    connect(entry, &QLineEdit::returnPressed, this, [this] {
      if (connect_button_->isEnabled()) connect_button_->click();
    });
  }
  connect(subnet_, &QLineEdit::returnPressed, this, [this] {
    if (find_button_->isEnabled()) find_button_->click();
  });
  connect(code_, &QLineEdit::textChanged, this, [this] { code_changed(); });
  connect(address_, &QLineEdit::textChanged, this, &ConnectorWindow::address_changed);
  // An entry shows what the printer calls itself; its address is its data.
  connect(candidates_, &QComboBox::activated, this,
          [this](int index) { address_->setText(candidates_->itemData(index).toString()); });
  connect(key_button_, &QPushButton::clicked, this, &ConnectorWindow::ask_for_key);
  connect(subnet_, &QLineEdit::textChanged, this, [this] { update_subnet_note(); });
  connect(use_subnet_, &QPushButton::clicked, this, [this] {
    if (own_subnet_) subnet_->setText(QString::fromStdString(own_subnet_->text()));
  });
  connect(find_button_, &QPushButton::clicked, this, &ConnectorWindow::find_printer);
  connect(check_button_, &QPushButton::clicked, this, &ConnectorWindow::check_printer);
  connect(connect_button_, &QPushButton::clicked, this, &ConnectorWindow::connect_printer);
  connect(stop_button_, &QPushButton::clicked, this, &ConnectorWindow::stop_connector);
  connect(recent_button_, &QPushButton::clicked, this, &ConnectorWindow::show_recent_jobs);
  connect(diagnose_button_, &QPushButton::clicked, this, &ConnectorWindow::diagnose);
  connect(start_at_login_box_, &QCheckBox::toggled, this, &ConnectorWindow::set_start_at_login);
  connect(notification_area_box_, &QCheckBox::toggled, this,
          &ConnectorWindow::set_notification_area);
}

void ConnectorWindow::set_address(const QString& text) {
  address_->setText(text);
}
void ConnectorWindow::set_key(const QString& text) {
  key_->setText(text);
}
void ConnectorWindow::set_username(const QString& text) {
  username_->setText(text);
}
void ConnectorWindow::set_status(const QString& text, LineClass line_class) {
  status_->setText(text);
  status_class_ = line_class;
  // Only pairing the printer again mends such a line: a code for another
  // printer is not what the user needs now.
  if (line_class == LineClass::needs_user) help_->setText(texts::HELP_PAIR_AGAIN);
  if (tray_ != nullptr) tray_->saw(text, line_class);
  announce(text, line_class, announced_status_);
}
void ConnectorWindow::set_status(const StatusLine& line) {
  set_status(QString::fromStdString(line.text), line.line_class);
}
void ConnectorWindow::show_start_line(WindowLink::Claim claim, const StatusLine& line,
                                      const QTime& at) {
  if (is_job(line.line_class)) {
    set_job_line(QString::fromStdString(line.text), line.line_class, at);
    return;
  }
  if (!link_->withdrawn(claim)) set_status(line);
}
QString ConnectorWindow::status() const {
  return status_->text();
}
void ConnectorWindow::set_job_line(const QString& text, LineClass line_class, const QTime& at) {
  QTime when = at.isValid() ? at : QTime::currentTime();
  job_->setText(text.isEmpty()
                    ? QString()
                    : QString(texts::JOB_LINE).arg(when.toString(texts::JOB_TIME), text));
  job_->setVisible(!text.isEmpty() && activity_->isHidden());
  if (tray_ != nullptr) tray_->saw(text, line_class);
  announce(job_->text(), line_class, announced_job_);
}

void ConnectorWindow::announce(const QString& text, LineClass line_class, QString& last) {
  if (text.isEmpty() || text == last) return;
  last = text;
  Q_EMIT announced(text);
  if (!isVisible()) return;
  const bool urgent = line_class == LineClass::trouble || needs_user(line_class);
  desktop::announce(static_cast<std::uintptr_t>(winId()), text.toStdU16String(),
                    urgent ? desktop::Urgency::important : desktop::Urgency::polite);
}

void ConnectorWindow::show_activity() {
  ++activity_shown_;
  bar_->show();
  job_->hide();
  activity_->show();
  refresh_tray();
}

void ConnectorWindow::end_activity() {
  activity_->hide();
  job_->setVisible(!job_->text().isEmpty());
  refresh_tray();
}

void ConnectorWindow::show_transfer(const TransferProgress& progress) {
  using Step = TransferProgress::Step;
  if (progress.step == Step::ended) {
    end_activity();
    return;
  }
  meter_.read(progress, TransferMeter::Clock::now());
  activity_text_->setText(transfer_text(progress, meter_));
  if (progress.total > 0) {
    bar_->setRange(0, 100);
    bar_->setValue(
        static_cast<int>(std::clamp<std::int64_t>(progress.done * 100 / progress.total, 0, 100)));
    bar_->setTextVisible(true);
  } else {
    bar_->setRange(0, 0);  // moving without a measure
    bar_->setTextVisible(false);
  }
  show_activity();
}

void ConnectorWindow::show_search(const SearchProgress& progress) {
  if (progress.announcing) {
    activity_text_->setText(texts::ANNOUNCING);
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
  } else {
    activity_text_->setText(
        QString(texts::SEARCHING).arg(progress.checked).arg(progress.total).arg(progress.answered));
    bar_->setRange(0, static_cast<int>(std::max<std::size_t>(progress.total, 1)));
    bar_->setValue(static_cast<int>(progress.checked));
    bar_->setTextVisible(true);
  }
  show_activity();
}

void ConnectorWindow::end_search() {
  if (activity_->isHidden()) return;
  // The count stays a while, so the user sees how many addresses answered,
  // unless something else shows there meanwhile.
  bar_->hide();
  QTimer::singleShot(SEARCH_COUNT_SHOWN, this, [this, shown = activity_shown_] {
    if (activity_shown_ == shown) end_activity();
  });
}

void ConnectorWindow::show_recent_jobs() {
  recent_button_->setEnabled(false);
  link_->run([](WindowLink& link) { return read_recent_jobs(link.directory); },
             [](ConnectorWindow& w, Finished<std::vector<RecentJob>> read) {
               w.recent_button_->setEnabled(true);
               // Without a result, the view says that the history could not be read.
               auto* view = new RecentJobsDialog(&w, read.result);
               view->setAttribute(Qt::WA_DeleteOnClose);
               view->show();
             });
}

void ConnectorWindow::diagnose() {
  if (!diagnose_button_->isEnabled()) return;
  QPointer<QWidget> was = focusWidget();  // as for Connect
  diagnose_button_->setEnabled(false);
  diagnose_button_->setText(texts::DIAGNOSING_BUTTON);
  link_->run(
      [development = development_](WindowLink& link) {
        // While an agent runs, the check reads what it last heard instead of
        // calling the service beside it.
        Diagnosis diagnosis{link.services.diagnose(link.directory, development,
                                                   DoctorSeams{.running = link.running_health()})};
        // A lock or a folder that cannot be opened is mended outside; only a
        // file the connector cannot read is set aside.
        const std::optional<JournalProblem> problem = check_journal(link.directory).problem;
        diagnosis.offer_set_aside =
            problem && *problem != JournalProblem::locked && *problem != JournalProblem::unreadable;
        return diagnosis;
      },
      [was](ConnectorWindow& w, Finished<Diagnosis> diagnosis) {
        w.diagnose_button_->setText(texts::DIAGNOSE_BUTTON);
        w.diagnose_button_->setEnabled(true);
        // Where the focus comes back to once the view closes.
        if (was) was->setFocus();
        // Without a report, the view says that the check could not be carried out.
        std::optional<DoctorReport> report;
        SetAside set_aside;
        if (diagnosis.result) {
          report = std::move(diagnosis.result->report);
          if (diagnosis.result->offer_set_aside) {
            // The window holds the data folder, as --reset-journal would.
            set_aside = [directory = w.link_->directory]() -> QString {
              try {
                QString line = qtext(JOURNAL_SET_ASIDE);
                return line.replace("%s", QString::fromStdString(set_journal_aside(directory)));
              } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
              }
            };
          }
        }
        auto* view = new DiagnosisDialog(&w, report, std::move(set_aside));
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
      });
}

void ConnectorWindow::address_changed(const QString& text) {
  // The read-only list shows the address as its current choice when it is
  // one of the candidates, else as its placeholder.
  candidates_->setCurrentIndex(candidates_->findData(text));
  candidates_->setPlaceholderText(text);
  // The address a name was found at belongs to that name only.
  address_found_->hide();
}

void ConnectorWindow::show_candidates(const std::vector<FoundPrinter>& found) {
  candidates_->clear();
  for (const FoundPrinter& f : found) {
    const QString address = QString::fromStdString(f.address);
    const std::string name = shown_name(f);
    const PrinterKind* row = find_printer_kind(f.kind);
    if (name.empty() || row == nullptr) {
      candidates_->addItem(address, address);
      continue;
    }
    candidates_->addItem(QString(texts::FOUND_NAMED)
                             .arg(QString::fromUtf8(row->device), QString::fromStdString(name),
                                  QString::fromStdString(shown_address(f))),
                         address);
  }
  address_changed(address_->text());
}

void ConnectorWindow::update_subnet_note() {
  // Asked each time: the computer may have moved to another network since
  // the window opened (and listing the interfaces is quick).
  own_subnet_ = link_->services.own_subnet ? link_->services.own_subnet() : std::nullopt;
  bool other = false;
  if (own_subnet_) {
    try {
      const Subnet typed = parse_subnet(trimmed(subnet_));
      other = !own_subnet_->contains(typed.first()) || !own_subnet_->contains(typed.last());
    } catch (const ConnectorError&) {
      other = true;
    }
  }
  if (other) {
    subnet_note_->setText(
        QString(texts::OTHER_SUBNET).arg(QString::fromStdString(own_subnet_->text())));
  }
  subnet_note_->setVisible(other);
  use_subnet_->setVisible(other);
  // The row takes no room at all while it has nothing to say.
  subnet_note_->parentWidget()->setVisible(other);
}

void ConnectorWindow::code_changed() {
  const PrinterKind* row = code_kind(trimmed(code_), development_);
  if (row == nullptr) return;
  show_kind(*row);
  help_->setText(*texts::help_text(row->id));
}

void ConnectorWindow::show_kind(const PrinterKind& row) {
  kind_ = &row;
  check_button_->setEnabled(row.lan_pairing);
  address_group_->hide();
  key_group_->hide();
  username_group_->hide();
  address_group_->setVisible(row.has_address);
  key_group_->setVisible(row.takes_key);
  username_group_->setVisible(row.takes_username);
  // Only OctoPrint hands out a key on request, and only Moonraker lets a
  // trusted computer in without one.
  const bool octoprint = row.id == PrinterKindId::octoprint;
  key_button_->setVisible(octoprint || row.id == PrinterKindId::moonraker);
  key_button_->setText(octoprint ? texts::ASK_KEY_BUTTON : texts::CHECK_KEY_BUTTON);
  key_button_->setAccessibleName(octoprint ? texts::ASK_KEY_BUTTON : texts::CHECK_KEY_BUTTON);
  key_button_->setAccessibleDescription(octoprint ? texts::A11Y_ASK_KEY : texts::A11Y_CHECK_KEY);
  scan_row_->setVisible(row.has_address);
  candidates_box_->setVisible(row.has_address);
}

void ConnectorWindow::show_connection(const ConnectionRecord& record) {
  const PrinterKind* row = record.kind;
  if (row == nullptr) return;
  show_kind(*row);
  // A saved connection keeps the key it was paired with: a new key needs a
  // new pairing code, which shows the button again.
  key_button_->hide();
  QString address = QString::fromStdString(record.url.value_or(""));
  QString name = QString::fromUtf8(row->device);
  help_->setText(row->has_address && !address.isEmpty()
                     ? QString(texts::SAVED_CONNECTION).arg(name, address)
                     : QString(texts::SAVED_CONNECTION_APP).arg(name));
  // The address without its scheme is what tells two printers apart.
  QString host = address;
  for (const char* scheme : {"http://", "https://"}) {
    if (host.startsWith(scheme)) host.remove(0, static_cast<qsizetype>(std::strlen(scheme)));
  }
  if (host.endsWith('/')) host.chop(1);
  printer_label_ = row->has_address && !host.isEmpty() ? name + ' ' + host : name;
  update_title();
}

void ConnectorWindow::name_in_title() {
  named_in_title_ = true;
  update_title();
}

void ConnectorWindow::update_title() {
  const QString usual = development_ ? texts::TITLE_LOCAL_TEST : texts::TITLE;
  if (!named_in_title_) {
    setWindowTitle(usual);
  } else {
    const QString folder = QString::fromStdString(platform::path_text(link_->directory.filename()));
    setWindowTitle(QString(texts::TITLE_OF_FOLDER)
                       .arg(usual, printer_label_.isEmpty() ? folder : printer_label_));
  }
  if (tray_ != nullptr) tray_->refresh();
}

void ConnectorWindow::find_printer() {
  if (link_->busy()) return;
  const PrinterKind* row = kind_;
  if (row == nullptr) {
    log({texts::PASTE_CODE_FIRST, LineClass::note});
    return;
  }
  if (!row->has_address) {
    log({texts::BAMBU_DISCOVERS, LineClass::note});
    return;
  }
  std::string kind = row->name;
  std::string scope = trimmed(subnet_);
  QString question = QString(texts::FIND_QUESTION)
                         .arg(QString::fromStdString(scope), QString::fromStdString(kind));
  if (!dialogs_->ask_yes_no(this, texts::FIND_TITLE, question)) return;
  ActionHold hold = link_->hold_busy();
  if (!hold) return;
  log({texts::LOOKING, LineClass::working});
  auto stop = link_->begin_search();
  link_->run(
      std::move(hold),
      [scope, kind, stop](WindowLink& link) {
        StopScope stoppable(stop.get());
        // Posted at most once per address checked: a pass has at most 254.
        SearchProgressSink progress = [&link](const SearchProgress& p) {
          link.post([p](ConnectorWindow& w) { w.show_search(p); });
        };
        return link.services.discover(scope, kind, progress);
      },
      [stop](ConnectorWindow& w, Finished<std::vector<FoundPrinter>> search) {
        if (search.result) {
          const std::vector<FoundPrinter>& found = *search.result;
          w.show_candidates(found);
          w.set_status({found.empty() ? std::string(texts::NOTHING_FOUND)
                                      : QString(texts::FOUND).arg(found.size()).toStdString(),
                        LineClass::note});
        } else if (auto refused = caught<ConnectorError>(search.failure)) {
          w.set_status(refused->line());
        } else if (!stop->is_set()) {
          // Stopped: the status line already says so.
          w.set_status({texts::DISCOVERY_FAILED, LineClass::note});
        }
        w.end_search();
      });
}

void ConnectorWindow::check_printer() {
  ActionHold hold = link_->hold_busy();
  if (!hold) return;
  // The printer of the code, or the saved one once the code is cleared.
  if (kind_ == nullptr || !kind_->lan_pairing) return;
  std::string base;
  try {
    base = local_url(trimmed(address_), kind_->name);
  } catch (const ConnectorError& e) {
    log(e.line());
    return;
  } catch (...) {
    return;
  }
  QPointer<QWidget> was = focusWidget();  // as for Connect
  check_button_->setText(texts::CHECKING_BUTTON);
  check_button_->setEnabled(false);
  log({texts::CHECKING_KOBRA, LineClass::working});
  link_->run(
      std::move(hold), [base](WindowLink& link) { return link.services.check(base).message; },
      [was](ConnectorWindow& w, Finished<std::string> check) {
        if (check.result) {
          w.set_status({*check.result, LineClass::note});
        } else if (auto not_http = caught<NotHttpReplyError>(check.failure)) {
          // A fixed sentence that names no address.
          w.set_status({not_http->what(), LineClass::note});
        } else {
          w.set_status({texts::CHECK_FAILED, LineClass::note});
        }
        w.check_button_->setText(texts::CHECK_BUTTON);
        w.check_button_->setEnabled(w.kind_ != nullptr && w.kind_->lan_pairing);
        if (was) was->setFocus();
      });
}

void ConnectorWindow::ask_for_key() {
  if (kind_ == nullptr || !key_button_->isVisible() || link_->busy()) return;
  const bool octoprint = kind_->id == PrinterKindId::octoprint;
  const std::string address = trimmed(address_);
  // Refused here, before anything is sent: only the address typed is asked.
  try {
    local_url(address, kind_->name);
  } catch (const ConnectorError& e) {
    log(e.line());
    return;
  } catch (...) {
    return;
  }
  ActionHold hold = link_->hold_busy();
  if (!hold) return;
  key_button_->setEnabled(false);
  if (!octoprint) {
    log({texts::CHECKING_PRINTER, LineClass::working});
    link_->run(
        std::move(hold), [address](WindowLink& link) { return link.services.key_need(address); },
        [](ConnectorWindow& w, Finished<KeyNeed> known) { w.key_need_known(std::move(known)); });
    return;
  }
  log({texts::CHECKING_PRINTER, LineClass::working});
  // Stop ends the wait for OctoPrint's decision as it ends a search.
  auto stop = link_->begin_search();
  link_->run(
      std::move(hold),
      [address, stop](WindowLink& link) {
        StopScope stoppable(stop.get());
        return link.services.request_key(address, [&link] {
          link.post([](ConnectorWindow& w) {
            w.set_status(texts::APP_KEY_WAITING, LineClass::working);
            w.activity_text_->setText(texts::ASKING_KEY);
            w.bar_->setRange(0, 0);  // moving until OctoPrint decides
            w.bar_->setTextVisible(false);
            w.show_activity();
          });
        });
      },
      [stop](ConnectorWindow& w, Finished<std::string> asked) {
        w.key_asked(std::move(asked), *stop);
      });
}

void ConnectorWindow::key_asked(Finished<std::string> asked, const StopFlag& stop) {
  end_activity();
  key_button_->setEnabled(true);
  if (asked.result) {
    // Sealed with the record at Connect, as a key typed there is; the field
    // shows it as stars only.
    key_->setText(QString::fromStdString(*asked.result));
    set_status(texts::KEY_GRANTED, LineClass::note);
    connect_button_->setFocus();
  } else if (stop.is_set()) {
    set_status(texts::KEY_REQUEST_STOPPED, LineClass::note);
  } else if (auto ended = caught<AppKeyError>(asked.failure)) {
    set_status(ended->line());
  } else if (auto refused = caught<ConnectorError>(asked.failure);
             refused && refused->code() == FailureCode::refused) {
    // An address refused: a fixed sentence that names none.
    set_status(refused->line());
  } else {
    trace_failure("key request", asked.failure);
    set_status(texts::APP_KEY_FAILED, LineClass::note);
  }
}

void ConnectorWindow::key_need_known(Finished<KeyNeed> known) {
  key_button_->setEnabled(true);
  if (known.result) {
    set_status(*known.result == KeyNeed::none ? texts::NO_KEY_NEEDED : texts::KEY_NEEDED,
               LineClass::note);
    if (*known.result == KeyNeed::needed) key_->setFocus();
  } else {
    trace_failure("key check", known.failure);
    set_status(texts::KEY_CHECK_FAILED, LineClass::note);
  }
}

void ConnectorWindow::connect_printer() {
  if (link_->busy()) return;
  // Refused also while the saved connection is still resuming: Stop first.
  ActionHold start = link_->hold_start();
  if (!start) {
    dialogs_->inform(this, texts::ALREADY_CONNECTED_TITLE, texts::ALREADY_CONNECTED);
    return;
  }
  std::string code = trimmed(code_);
  // Without a code, Connect starts the saved connection again.
  if (code.empty() &&
      resume_saved_connection(*this, start, link_->directory, development_) != Resume::none)
    return;
  const PrinterKind* row = code_kind(code, development_);
  bool kobra = row != nullptr && row->lan_pairing;
  if (kobra) {
    // A printer paired before shows its certificate before anything else.
    if (auto kept = kept_lan_pin(trimmed(address_), row->name, link_->directory)) {
      review_pin(std::move(start), row->name, kept->url, kept->fingerprint, focusWidget());
      return;
    }
    if (!dialogs_->ask_yes_no(this, texts::KOBRA_PAIR_TITLE, texts::KOBRA_PAIR_QUESTION)) return;
  }
  pair_in_background(std::move(start), LanConsent{kobra, std::nullopt}, focusWidget());
}

void ConnectorWindow::review_pin(ActionHold start, const std::string& kind, const std::string& url,
                                 const std::string& kept, QWidget* was) {
  if (!start.take_busy()) return;
  connect_button_->setText(texts::CONNECTING_BUTTON);
  connect_button_->setEnabled(false);
  StatusLine before{status().toStdString(), status_class_};
  set_status(texts::CHECKING_CERTIFICATE, LineClass::working);
  link_->run(
      std::move(start),
      [url, kept](WindowLink& link) { return link.services.review_pin(url, kept); },
      [kind, before, was = QPointer<QWidget>(was)](ConnectorWindow& w,
                                                   Finished<kobra::PinReview> review) {
        if (review.result) {
          w.pin_reviewed(std::move(review.hold), *review.result, before, was);
          return;
        }
        w.show_start_line(review.hold.claim(),
                          connection_error(review.failure, PairingStage::printer, kind));
        w.connect_ended(Field::address, was);
      });
}

void ConnectorWindow::pin_reviewed(ActionHold start, const kobra::PinReview& review,
                                   const StatusLine& before, QWidget* was) {
  QString question = texts::KOBRA_PAIR_QUESTION;
  if (review.changed()) {
    QString changed = QString(texts::KOBRA_CERTIFICATE_CHANGED)
                          .arg(QString::fromStdString(review.kept_fingerprint),
                               QString::fromStdString(review.current_fingerprint));
    question = QString(texts::NOTE_THEN_QUESTION).arg(changed, question);
  }
  // Nothing is asked once Stop came in between.
  bool stopped = link_->withdrawn(start.claim());
  if (stopped || !dialogs_->ask_yes_no(this, texts::KOBRA_PAIR_TITLE, question)) {
    if (!stopped) set_status(before);
    connect_ended(Field::none, was);
    return;
  }
  pair_in_background(std::move(start), LanConsent{true, review.current_certificate}, was);
}

void ConnectorWindow::pair_in_background(ActionHold start, const LanConsent& lan,
                                         QWidget* was_widget) {
  if (!start.take_busy()) return;
  // Disabling the button moves the focus on to Stop; it comes back at the end.
  QPointer<QWidget> was = was_widget;
  connect_button_->setText(texts::CONNECTING_BUTTON);
  connect_button_->setEnabled(false);
  set_status(texts::CHECKING_CODE, LineClass::working);
  const WindowLink::Claim claim = start.claim();
  const std::string code = trimmed(code_);
  const PrinterKind* row = code_kind(code, development_);
  // A ".local" name is looked up by the connector's own multicast query
  // before the address rule sees it; the rule then judges the address.
  const bool look_up = row != nullptr && row->has_address && has_local_name(trimmed(address_));
  link_->run(
      std::move(start),
      [request = PairRequest{.code = code,
                             .address = trimmed(address_),
                             .key = trimmed(key_),
                             .username = trimmed(username_),
                             .local_name = {}},
       development = development_, lan, claim, look_up](WindowLink& link) mutable {
        if (look_up) {
          LocalName found;
          try {
            found = link.services.resolve_name(request.address);
          } catch (const ConnectorError& e) {
            throw PairingError({e.what(), LineClass::note}, PairingStage::printer);
          }
          request.address = found.typed;
          request.local_name = found.name;
          link.post([found](ConnectorWindow& w) {
            // The field keeps the name; the address found shows under it.
            w.address_found_->setText(
                QString::fromStdString(fill(LOCAL_NAME_FOUND, {found.name, found.address})));
            w.address_found_->show();
          });
        }
        ConnectionRecord record =
            link.services.pair(request, development, link.directory, link.log_sink(claim), lan);
        link.post([record](ConnectorWindow& w) {
          w.code_->clear();
          w.show_connection(record);
        });
        link.launch(claim, record);
      },
      [claim, code, was](ConnectorWindow& w, Finished<> paired) {
        w.connect_ended(
            paired.failure ? w.pairing_failed(claim, paired.failure, code) : Field::none, was);
      });
}

ConnectorWindow::Field ConnectorWindow::pairing_failed(WindowLink::Claim claim,
                                                       const std::exception_ptr& failure,
                                                       const std::string& code) {
  if (auto refused = caught<PairingError>(failure)) {
    show_start_line(claim, refused->line());
    return field_to_fix(refused->stage, code_kind(code, development_) != nullptr);
  }
  if (auto refused = caught<ConnectorError>(failure)) {
    show_start_line(claim, refused->line());
    return Field::code;
  }
  show_start_line(claim, {texts::COULD_NOT_CONNECT, LineClass::note});
  return Field::code;
}

// The code stage refuses the code, or else the address; the printer stage
// could not reach the printer; the service refuses a code that expired or
// was used.
ConnectorWindow::Field ConnectorWindow::field_to_fix(PairingStage stage, bool code_decodes) {
  switch (stage) {
    case PairingStage::code:
      return code_decodes ? Field::address : Field::code;
    case PairingStage::printer:
      return Field::address;
    case PairingStage::pairing:
      return Field::code;
    case PairingStage::settings:
      return Field::none;
  }
  return Field::none;
}

void ConnectorWindow::connect_ended(Field attend, QWidget* was) {
  connect_button_->setText(texts::CONNECT_BUTTON);
  connect_button_->setEnabled(true);
  QWidget* focus = attend == Field::code ? code_ : attend == Field::address ? address_ : nullptr;
  // A field the printer kind does not show needs no attention.
  if (focus == nullptr || !focus->isVisibleTo(this)) focus = was;
  if (focus != nullptr) focus->setFocus();
}

void ConnectorWindow::stop_connector() {
  link_->stop();
  set_status(texts::STOPPED, LineClass::note);
}

void ConnectorWindow::closeEvent(QCloseEvent* event) {
  if (!ended_ && keeps_running_hidden()) {
    // The connector goes on in the notification area; the first time, the
    // icon says where the window went.
    event->ignore();
    hide();
    if (!settings_.notice_given) {
      settings_.notice_given = true;
      tray_->notify(texts::TRAY_NOTICE);
      save_settings();
    }
    return;
  }
  end_program();
  event->accept();
}

void ConnectorWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && tray_ != nullptr) {
    tray_->seen();
  }
  QWidget::changeEvent(event);
}

void ConnectorWindow::end_program() {
  if (ended_) return;
  ended_ = true;
  stop_connector();
  link_->closing = true;
  link_->detach();
  if (tray_ != nullptr) tray_->hide();
  Q_EMIT ended();
}

void ConnectorWindow::quit() {
  end_program();
  close();
}

void ConnectorWindow::end_on_request() {
  if (ended_) return;
  if (end_requested_) {
    quit();
    return;
  }
  end_requested_ = true;
  stop_connector();
  // The agent's loop ends soon after the stop, once the job in hand has its
  // outcome in the journal; a request already on its way to the printer
  // runs to its own bound first, as it does after Stop.
  auto* wait = new QTimer(this);
  connect(wait, &QTimer::timeout, this, [this, wait] {
    if (link_->agent_running()) return;
    wait->stop();
    quit();
  });
  wait->start(50);
}

void ConnectorWindow::show_window() {
  if (ended_) return;
  showNormal();
  raise();
  activateWindow();
}

void ConnectorWindow::start_hidden() {
  if (keeps_running_hidden()) {
    tray_->show();
    return;
  }
  auto* wait = new QTimer(this);
  auto waited = std::make_shared<int>(0);
  connect(wait, &QTimer::timeout, this, [this, wait, waited] {
    *waited += wait->interval();
    if (keeps_running_hidden()) {
      tray_->show();
    } else if (*waited >= NOTIFICATION_AREA_WAIT) {
      if (!ended_ && isHidden()) showMinimized();
    } else {
      return;
    }
    wait->deleteLater();
    wait->stop();
  });
  wait->start(250);
}

bool ConnectorWindow::keeps_running_hidden() const {
  return settings_.notification_area && tray_ != nullptr && link_->services.tray_available();
}

bool ConnectorWindow::working() const {
  return link_->busy() || link_->starting() || !activity_->isHidden();
}

bool ConnectorWindow::in_front() const {
  return isVisible() && isActiveWindow();
}

void ConnectorWindow::refresh_tray() {
  if (tray_ != nullptr) tray_->refresh();
}

void ConnectorWindow::save_settings() {
  try {
    save_window_settings(settings_, link_->directory);
  } catch (...) {
    set_status(texts::CHOICE_NOT_SAVED, LineClass::note);
  }
}

void ConnectorWindow::set_start_at_login(bool on) {
  if (!link_->services.login) {
    QSignalBlocker quiet(start_at_login_box_);
    start_at_login_box_->setChecked(false);
    return;
  }
  const auto& login = *link_->services.login;
  try {
    if (on) {
      login.enable(link_->services.program(), development_);
    } else {
      login.disable();
    }
  } catch (...) {
    set_status(texts::LOGIN_NOT_CHANGED, LineClass::note);
  }
  // The box shows what is there, also when the change failed.
  QSignalBlocker quiet(start_at_login_box_);
  start_at_login_box_->setChecked(login.enabled());
  if (settings_.start_at_login == login.enabled()) return;
  settings_.start_at_login = login.enabled();
  save_settings();
}

void ConnectorWindow::set_notification_area(bool on) {
  {
    QSignalBlocker quiet(notification_area_box_);
    notification_area_box_->setChecked(on);
  }
  if (on && tray_ == nullptr) tray_ = new TrayIcon(*this);
  if (tray_ != nullptr) {
    if (on) {
      tray_->show();
    } else {
      tray_->hide();
    }
  }
  if (settings_.notification_area == on) return;
  settings_.notification_area = on;
  save_settings();
}

}  // namespace vx
