// The window's questions and notices. The window asks through this seam so
// tests can answer in advance; the real one shows modal message boxes.
#pragma once

#include <QString>

class QWidget;

namespace vx {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True only for Yes.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
  virtual void inform(QWidget* parent, const QString& title, const QString& text);
};

}  // namespace vx
