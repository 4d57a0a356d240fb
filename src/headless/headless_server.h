// dorvane-serve's run: a serving session with its facts logged on stderr,
// a port that is waited for while absent, an orderly stop on a signal, and
// the trace on stdout when asked for.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "headless/drive_state.h"
#include "headless/output_lines.h"
#include "headless/serve_options.h"
#include "serving/serving_thread.h"
#include "serving/stop_signals.h"
#include "web/web_server.h"

namespace dorvane {

// A stop waits this long at most for the exchange in progress: a frame's
// wait, then the answers' way out on a line that may take nothing.
inline constexpr int kStopBoundMs = kWriteWaitMs + kWriteDrainMs;

// The line as the log writes it: control characters (a newline in a path,
// say) written out as escapes (\n, \t, \x1b), so one line stays one line.
[[nodiscard]] QString EscapedLogLine(const QString& line);

class HeadlessServer : public QObject {
  Q_OBJECT

 public:
  explicit HeadlessServer(ServeOptions options, QObject* parent = nullptr);

  // Loads the images, starts the web page when asked, logs what is served
  // and opens the port (or starts waiting for it). Returns kExitStopped when
  // serving has begun, else the exit code, with the reason on stderr.
  [[nodiscard]] int Start();

 private:
  // One fact per line on stderr, which a service's journal keeps.
  void Log(const QString& line) const;
  void LogStart() const;
  // Succeeds when the web page is off or listening; a failure's reason is
  // the line to log.
  Status StartWeb();
  void OnPortFailed(const QString& error);
  void OnPortLost(const QString& error);
  void OnPortServing();
  void OnImageDetached(int drive, const QString& path);
  // Loads the drives the options and the remembered state name; false when
  // an image the options name cannot be opened.
  bool LoadDrives();
  // The drives have changed: a file's own protection is told, the state is
  // saved.
  void OnDrivesChanged();
  [[nodiscard]] DriveState CurrentDriveState() const;
  void LogFileProtection(int drive) const;
  void OnImageTrouble(int drive, const QString& path, const QString& reason);
  void OnStopRequested(int signal);
  // Logs each hint of the line once, when it first applies to the open port.
  void CheckLine();
  void Finish();

  // First, so that they go last: what was logged is written before exit.
  // Logging changes nothing of the server, so const members log too.
  mutable OutputLines log_;
  std::optional<OutputLines> trace_;
  ServeOptions options_;
  ServingThread session_;
  // After the session, which it uses, so that it goes first.
  std::unique_ptr<web::WebServer> web_;
  // Null without --state.
  std::unique_ptr<DriveStateSaver> stateSaver_;
  DriveState savedState_;
  // The disk sets as last saved, read at start; the web server keeps its
  // own copy and tells each change.
  web::DiskSets savedSets_;
  // The images loaded protected by their file when last looked at: each is
  // told once as it comes, not again as it moves between drives.
  std::set<std::string> fileProtected_;
  StopSignals stopSignals_;
  QTimer stopBound_;
  // Set for when the silence since the port opened becomes a hint.
  QTimer silenceCheck_;
  std::set<LineHint::Kind> hintsLogged_;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace dorvane
