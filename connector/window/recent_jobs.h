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

// A size as people read it: "200.0 MB", "512 KB", "999 bytes" (decimal units).
QString size_text(std::int64_t bytes);

// One row of the view, column by column (see texts::RECENT_HEADERS).
QStringList recent_job_row(const RecentJob& job);

class RecentJobsDialog : public QDialog {
 public:
  // `jobs` empty (nullopt): the journal could not be read.
  RecentJobsDialog(QWidget* parent, const std::optional<std::vector<RecentJob>>& jobs);
};

}  // namespace vx
