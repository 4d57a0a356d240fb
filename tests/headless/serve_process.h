// The real dorvane-serve, run as a child process: its stderr is the log, its
// stdout the trace, both collected as they come.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <csignal>
#include <thread>

namespace dorvane::testing {

class ServeProcess {
 public:
  explicit ServeProcess(const QStringList& arguments, const QString& workingDirectory = {},
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    if (!workingDirectory.isEmpty()) process_.setWorkingDirectory(workingDirectory);
    process_.setProcessEnvironment(environment);
    process_.start(QStringLiteral(DORVANE_SERVE_BINARY), arguments);
    process_.waitForStarted(5000);
  }
  ~ServeProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Collects output until the log holds text `times` times, or the time is up.
  bool WaitForLog(const QString& text, int times = 1, int withinMs = 5000) {
    return Until([&] { return log_.count(text) >= times; }, withinMs);
  }
  bool WaitForTrace(const QString& text, int withinMs = 5000) {
    return Until([&] { return trace_.contains(text); }, withinMs);
  }
  // Collects output until the trace holds `lines` lines, or the time is up.
  bool WaitForTraceLines(int lines, int withinMs = 3000) {
    return Until([&] { return trace_.count(u'\n') >= lines; }, withinMs);
  }
  void Collect(int forMs) {
    Until([] { return false; }, forMs);
  }

  void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
  // The exit code once the program has ended by itself, or -1 if it is still
  // running after withinMs or crashed.
  int WaitForExit(int withinMs = 10000) {
    Until([&] { return process_.state() == QProcess::NotRunning; }, withinMs);
    if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit) return -1;
    return process_.exitCode();
  }

  [[nodiscard]] const QString& log() const { return log_; }
  [[nodiscard]] const QString& trace() const { return trace_; }
  [[nodiscard]] QStringList traceLines() const { return trace_.split(u'\n', Qt::SkipEmptyParts); }

 private:
  template <typename Done>
  bool Until(Done done, int withinMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      log_ += QString::fromUtf8(process_.readAllStandardError());
      trace_ += QString::fromUtf8(process_.readAllStandardOutput());
      if (done()) return true;
      if (t.elapsed() >= withinMs) return false;
      if (process_.state() == QProcess::NotRunning) {
        // Nothing more will come; let done() see the last of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      process_.waitForReadyRead(20);
    }
  }

  QProcess process_;
  QString log_;
  QString trace_;
};

}  // namespace dorvane::testing
