// Writes the program's icon as a Windows icon file, for the Windows program's
// resources and package, or as the PNG files of the freedesktop icon theme
// that the Linux install puts beside the desktop entry:
//
//   vorlantix-draw-icon packaging/windows/vorlantix.ico
//   vorlantix-draw-icon --theme packaging/icons/hicolor
#include "app_icon.h"

#include <QDir>
#include <QSaveFile>
#include <QString>

#include <cstdio>
#include <cstring>

namespace {

bool write_file(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit()) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--theme") == 0) {
    const QDir theme(QString::fromLocal8Bit(argv[2]));
    for (int size : vx::APP_ICON_THEME_SIZES) {
      const QString folder = QStringLiteral("%1x%1/apps").arg(size);
      if (!theme.mkpath(folder)) {
        std::fprintf(stderr, "could not make %s\n", qPrintable(theme.filePath(folder)));
        return 1;
      }
      const QString file = theme.filePath(folder + "/" + vx::APP_ICON_THEME_NAME + ".png");
      if (!write_file(file, vx::app_icon_png(size))) return 1;
    }
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: vorlantix-draw-icon FILE.ico | --theme FOLDER\n");
    return 2;
  }
  return write_file(QString::fromLocal8Bit(argv[1]), vx::app_icon_ico()) ? 0 : 1;
}
