#include "diagnosis.h"

#include "window_texts.h"

#include "core/constants.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {

QString diagnosis_summary(const DoctorReport& report) {
  if (report.healthy()) return texts::DIAGNOSIS_HEALTHY;
  // A skipped step only follows from another one, or cannot be asked: the
  // user has nothing to do about it.
  const auto attention = std::count_if(report.steps.begin(), report.steps.end(), [](const auto& s) {
    return s.verdict == Verdict::failed || s.verdict == Verdict::warning;
  });
  if (attention == 0) return texts::DIAGNOSIS_UNCHECKED;
  if (attention == 1) return texts::DIAGNOSIS_ONE;
  return QString(texts::DIAGNOSIS_SOME).arg(attention);
}

QString copied_report(const QString& summary, const QString& report, const QDateTime& at) {
  const QString when = at.toOffsetFromUtc(at.offsetFromUtc()).toString(Qt::ISODate);
  QString text = QString(texts::REPORT_FROM).arg(QString::fromUtf8(VERSION), when);
  text += '\n' + summary + "\n\n" + report;
  if (!text.endsWith('\n')) text += '\n';
  return text;
}

DiagnosisDialog::DiagnosisDialog(QWidget* parent, const std::optional<DoctorReport>& report,
                                 SetAside set_aside)
    : QDialog(parent) {
  setObjectName("diagnosis");
  setWindowTitle(texts::DIAGNOSIS_TITLE);
  // Room for the longest report (a Kobra X's, about fifteen steps) with its
  // longer lines wrapped; without a report only the sentence shows, at its
  // own size.
  if (report) resize(780, 440);
  auto* layout = new QVBoxLayout(this);
  const QString summary = report ? diagnosis_summary(*report) : QString(texts::DIAGNOSIS_FAILED);
  auto* heading = new QLabel(summary);
  heading->setObjectName("diagnosisSummary");
  heading->setWordWrap(true);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);
  // A screen reader says it on opening, before the report that has the focus.
  setAccessibleDescription(summary);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  if (!report) {
    layout->addStretch();
    layout->addWidget(buttons);
    return;
  }
  const QString text = QString::fromStdString(doctor_text(*report));
  auto* view = new QPlainTextEdit;
  view->setObjectName("diagnosisReport");
  view->setAccessibleName(texts::A11Y_REPORT);
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setTabChangesFocus(true);
  // The verdicts are padded so that the titles line up, as on a terminal.
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The final line break would show as an empty line of its own.
  view->setPlainText(text.endsWith('\n') ? text.chopped(1) : text);
  layout->addWidget(view, 1);

  auto* copy = buttons->addButton(texts::COPY_REPORT, QDialogButtonBox::ActionRole);
  copy->setObjectName("copyReport");
  copy->setAccessibleName(texts::COPY_REPORT);
  copy->setAccessibleDescription(texts::A11Y_COPY_REPORT);
  connect(copy, &QPushButton::clicked, this, [copy, summary, text] {
    QGuiApplication::clipboard()->setText(
        copied_report(summary, text, QDateTime::currentDateTime()));
    copy->setText(texts::REPORT_COPIED);
  });
  QWidget* last = copy;
  if (set_aside) {
    auto* outcome = new QLabel;
    outcome->setObjectName("newJobHistoryOutcome");
    outcome->setWordWrap(true);
    outcome->hide();
    layout->addWidget(outcome);
    auto* fresh = buttons->addButton(texts::NEW_JOB_HISTORY, QDialogButtonBox::ActionRole);
    fresh->setObjectName("newJobHistory");
    fresh->setAccessibleName(texts::NEW_JOB_HISTORY);
    fresh->setAccessibleDescription(texts::A11Y_NEW_JOB_HISTORY);
    connect(fresh, &QPushButton::clicked, this, [fresh, outcome, set_aside = std::move(set_aside)] {
      outcome->setText(set_aside());
      outcome->show();
      fresh->setEnabled(false);
    });
    setTabOrder(copy, fresh);
    last = fresh;
  }
  layout->addWidget(buttons);
  // The report, then what to do with it (only widgets already in the dialog
  // can be ordered).
  setTabOrder(view, copy);
  setTabOrder(last, buttons->button(QDialogButtonBox::Close));
  view->setFocus();
}

}  // namespace vx
