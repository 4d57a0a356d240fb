// Build step: writes the program's icon as PNG files for installing, from the
// same drawing the window uses. Usage: dorvane_make_icon <folder>
#include <QString>
#include <cstdio>

#include "main/app_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dorvane_make_icon <folder>\n");
    return 2;
  }
  for (int size : dorvane::kIconSizes) {
    const QString path = QStringLiteral("%1/dorvane-%2.png").arg(QString::fromLocal8Bit(argv[1]), QString::number(size));
    if (!dorvane::AppIconImage(size).save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
