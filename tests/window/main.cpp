// The window tests run real widgets on Qt's offscreen platform; only the
// desktop-session run (VX_DESKTOP_SESSION, see desktop_session.sh) keeps
// the display it is given.
#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("VX_DESKTOP_SESSION")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
