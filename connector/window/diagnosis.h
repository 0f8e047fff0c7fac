// The diagnosis view: the self-check's report as a person reads it and
// passes it on, with a summary above it and a button that copies it whole
// (for a message to support, say).
#pragma once

#include "doctor/doctor.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

// The line above the report: all is well, how many steps need the user, or
// that some steps could not be checked.
QString diagnosis_summary(const DoctorReport& report);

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
