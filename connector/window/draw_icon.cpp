// Writes the program's icon as a Windows icon file, for the Windows program's
// resources and package:
//
//   vorlantix-draw-icon packaging/windows/vorlantix.ico
#include "app_icon.h"

#include <QSaveFile>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorlantix-draw-icon FILE.ico\n");
    return 2;
  }
  QSaveFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::WriteOnly) || file.write(vx::app_icon_ico()) < 0 || !file.commit()) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
