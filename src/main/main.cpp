// Program entry: the serving session, the one window on it, and the message
// loop.
#include <QApplication>
#include <csignal>
#include <cstdlib>

#include "main/app_icon.h"
#include "main/main_form.h"
#include "serving/standard_descriptors.h"
#include "serving/stop_signals.h"

int main(int argc, char** argv) {
  dorvane::EnsureStandardDescriptors();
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

  // The session first and the window on it; they go in reverse order, the
  // window's close having closed the images and the port.
  dorvane::ServingThread session;
  dorvane::TMainForm MainForm(session);
  // Logging off, shutting down, hanging up or Ctrl+C close the window as its
  // close box does: written tracks are synced, the images and the port
  // closed and the settings saved. Nobody is there to answer a report.
  dorvane::StopSignals stopSignals;
  QObject::connect(&stopSignals, &dorvane::StopSignals::stopRequested, &MainForm, [&MainForm] {
    MainForm.setReportOnClose(false);
    MainForm.close();
    QApplication::quit();
  });
  MainForm.FormCreate();
  MainForm.show();
  QApplication::exec();
  return 0;
}
