// The real serving session on the slave of a pseudo-terminal, opened through
// the real serial port code and run by an event loop on a thread of its own;
// the test plays the board on the master from its own thread.
#pragma once

#include <QEventLoop>
#include <QThread>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pty_pair.h"
#include "serving/serving_session.h"

namespace dorvane::testing {

class ServedPty {
 public:
  PtyPair pty;

  // Loaded into the session as it starts.
  void LoadImage(int drive, const std::string& path) { images_.emplace_back(drive, path); }

  // False when an image could not be loaded or the slave could not be opened.
  bool Start() {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_.reset(QThread::create([this, started = std::move(started)]() mutable {
      // Made on the thread that runs it, as its port and timers must be.
      ServingSession session;
      QObject::connect(&session, &ServingSession::driveActivity,
                       [this](const DriveActivity& a) { activities_.push_back(a); });
      bool ok = true;
      for (const auto& [drive, path] : images_) ok = ok && session.LoadImage(drive, path).ok();
      ok = ok && session.OpenPort(pty.portName(), 460800, false).ok();
      started.set_value(ok);
      if (!ok) return;
      QEventLoop loop;
      loop.exec();  // until Stop
    }));
    thread_->start();
    const bool ok = ready.get();
    pty.ReleaseSlave();
    return ok;
  }

  // Ends serving and closes the images; afterwards what was seen is the test's.
  void Stop() {
    if (!thread_) return;
    thread_->quit();
    thread_->wait();
    thread_.reset();
  }

  ~ServedPty() { Stop(); }

  // Every drive activity the session reported; read it after Stop.
  [[nodiscard]] const std::vector<DriveActivity>& activities() const { return activities_; }

 private:
  std::vector<std::pair<int, std::string>> images_;
  std::vector<DriveActivity> activities_;
  std::unique_ptr<QThread> thread_;
};

}  // namespace dorvane::testing
