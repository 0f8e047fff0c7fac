// The recent-jobs view: the last jobs of the transfer journal as the user
// reads them (when, a short prefix of the job's id, upload or start, the
// file's size, the outcome). No full id, address, path or token shows.
#pragma once

#include "agent/journal.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vx {

// One row of the view, column by column (see texts::RECENT_HEADERS).
QStringList recent_job_row(const RecentJob& job);

class RecentJobsDialog : public QDialog {
 public:
  // `jobs` empty (nullopt): the journal could not be read.
  RecentJobsDialog(QWidget* parent, const std::optional<std::vector<RecentJob>>& jobs);
};

}  // namespace vx
