/*
 * Turns job records into rows of display text and shows them in a read-only table with a Close
 * button. The dialog reads no journal itself: the caller hands the records in, and each goes
 * through recent_job_row while the dialog is constructed, so an open dialog does not pick up later
 * jobs. When there are no rows to show, a single sentence takes the table's place.
 */
#include "recent_jobs.h"

#include "byte_units.h"
#include "window_texts.h"

#include "agent/agent.h"
#include "core/text.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vx {

// The cells are matched to texts::RECENT_HEADERS by position alone, so both must change together.
// A missing time, kind or size becomes NOT_KNOWN rather than an empty cell.
QStringList recent_job_row(const RecentJob& job) {
  QString when = texts::NOT_KNOWN;
  // Zero or less counts as no time; it would otherwise show as a date around 1970.
  if (job.recorded_ms && *job.recorded_ms > 0) {
    when = QDateTime::fromMSecsSinceEpoch(*job.recorded_ms).toString(texts::RECENT_TIME);
  }
  QString kind = texts::NOT_KNOWN;
  if (job.kind) kind = *job.kind == JobKind::upload ? texts::KIND_UPLOAD : texts::KIND_START;
  QString size = job.bytes ? size_text(*job.bytes) : QString(texts::NOT_KNOWN);
  QString outcome;
  switch (job.status) {
    case JobOutcome::succeeded:
      outcome = texts::OUTCOME_SUCCEEDED;
      break;
    case JobOutcome::failed:
      outcome = texts::OUTCOME_FAILED;
      break;
    case JobOutcome::unknown:
      outcome = QString(texts::OUTCOME_UNKNOWN).arg(qtext(LINE_MAYBE_SENT));
      break;
  }
  // Cut by characters: a cut inside one would show a replacement mark.
  const std::string id = utf8_slice(job.id, 0, JOB_PREFIX);
  return {when, QString::fromStdString(id), kind, size, outcome};
}

RecentJobsDialog::RecentJobsDialog(QWidget* parent,
                                   const std::optional<std::vector<RecentJob>>& jobs)
    : QDialog(parent) {
  setObjectName("recentJobs");
  setWindowTitle(texts::RECENT_TITLE);
  resize(820, 360);
  auto* layout = new QVBoxLayout(this);
  if (!jobs || jobs->empty()) {
    auto* note = new QLabel(jobs ? texts::RECENT_NONE : texts::RECENT_UNREADABLE);
    note->setObjectName("recentNote");
    note->setWordWrap(true);
    layout->addWidget(note);
  } else {
    auto* list = new QTreeWidget;
    list->setObjectName("recentList");
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::NoFocus);
    list->setHeaderLabels(QString(texts::RECENT_HEADERS).split('|'));
    // The list owns each item made with it as parent and appends it, so rows keep the order of
    // `jobs`.
    for (const RecentJob& job : *jobs) new QTreeWidgetItem(list, recent_job_row(job));
    // The last column is left out because it stretches over the remaining width.
    for (int c = 0; c < list->columnCount() - 1; ++c) list->resizeColumnToContents(c);
    list->header()->setStretchLastSection(true);
    layout->addWidget(list);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  layout->addWidget(buttons);
}

}  // namespace vx
