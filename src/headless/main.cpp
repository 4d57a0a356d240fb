// dorvane-serve: the board served without a window, as a system service on a
// small board computer or from a terminal.
#include <QCoreApplication>
#include <csignal>
#include <cstdio>

#include "headless/headless_server.h"
#include "headless/serve_options.h"
#include "serving/standard_descriptors.h"

int main(int argc, char** argv) {
  dorvane::EnsureStandardDescriptors();
#if defined(SIGXFSZ)
  // Past a file-size limit an image write comes back short, which the board
  // is told ("WSTA" 3), instead of the signal ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(SIGPIPE)
  // A trace reader that goes away must not end the serving.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  QCoreApplication app(argc, argv);

  dorvane::Result<dorvane::ServeRequest> parsed = dorvane::ParseServeOptions(QCoreApplication::arguments());
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n",
                 qUtf8Printable(dorvane::EscapedLogLine(QString::fromStdString(parsed.error()))));
    return dorvane::kExitUsage;
  }
  switch (parsed->action) {
    case dorvane::ServeRequest::Action::kShowHelp:
    case dorvane::ServeRequest::Action::kShowVersion:
      std::fputs(qUtf8Printable(parsed->text), stdout);
      return dorvane::kExitStopped;
    case dorvane::ServeRequest::Action::kServe:
      break;
  }

  dorvane::HeadlessServer server(std::move(parsed->options));
  if (const int exitCode = server.Start(); exitCode != dorvane::kExitStopped) return exitCode;
  return QCoreApplication::exec();
}
