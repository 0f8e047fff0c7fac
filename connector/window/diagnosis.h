// The diagnosis view: the self-check's report as a person reads it and
// passes it on, with a summary above it and a button that copies it whole
// (for a message to support, say).
#pragma once

#include "doctor/doctor.h"

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

// The line above the report: all is well, how many steps need the user, or
// that some steps could not be checked.
QString diagnosis_summary(const DoctorReport& report);

// What "Copy report" puts on the clipboard: the program's version and the
// moment `at` (with its offset from UTC), the summary, then the report, so
// that a report pasted into a message to support says what and when.
QString copied_report(const QString& summary, const QString& report, const QDateTime& at);

// Sets the job history aside and returns the sentence that says how it went.
using SetAside = std::function<QString()>;

class DiagnosisDialog : public QDialog {
 public:
  // `report` empty (nullopt): the check could not be carried out.
  // `set_aside`, when given, is offered as "Start a new job history".
  DiagnosisDialog(QWidget* parent, const std::optional<DoctorReport>& report,
                  SetAside set_aside = {});
};

}  // namespace vx
