// Program entry: the one window and its message loop.
#include <QApplication>
#include <csignal>
#include <cstdlib>

#include "main/app_icon.h"
#include "main/main_form.h"

#if defined(Q_OS_UNIX)
extern "C" {
// Logging off, shutting down or hanging up ends the program at once, as the
// system would, but with the exit code 0; nothing is saved, and the system
// closes the image files and the port.
static void EndAtOnce(int) { std::_Exit(0); }
}
#endif

int main(int argc, char** argv) {
#if defined(Q_OS_UNIX)
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) std::signal(sig, EndAtOnce);
#endif
#if defined(SIGXFSZ)
  // Past a file-size limit an image write then comes back short, which the
  // board is told, instead of the signal ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // The program takes no command line: Qt is handed the program's own name
  // only, so no argument can change what it does.
  static char fallbackName[] = "dorvane";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};

  QApplication app(qtArgc, qtArgv);
  QGuiApplication::setDesktopFileName(QStringLiteral("dorvane"));
  QApplication::setWindowIcon(dorvane::AppIcon());

  dorvane::TMainForm MainForm;
  MainForm.FormCreate();
  MainForm.show();
  QApplication::exec();
  return 0;
}
