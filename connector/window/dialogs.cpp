/*
 * Answers the window's questions and notices with Qt message boxes that hold the caller until
 * closed.
 */
#include "dialogs.h"

#include <QMessageBox>

namespace vx {

bool Dialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  // Enter picks No, the default button.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void Dialogs::inform(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

}  // namespace vx
