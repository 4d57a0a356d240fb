// The real serving session on the slave of a pseudo-terminal, opened through
// the real serial port code and served on a thread of its own, as the
// programs serve it; the test plays the board on the master from its own
// thread.
#pragma once

#include <QCoreApplication>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pty_pair.h"
#include "serving/serving_thread.h"

namespace dorvane::testing {

class ServedPty {
 public:
  PtyPair pty;

  // Loaded into the session as it starts.
  void LoadImage(int drive, const std::string& path) { images_.emplace_back(drive, path); }

  // False when an image could not be loaded or the slave could not be opened.
  bool Start() {
    session_ = std::make_unique<ServingThread>();
    QObject::connect(session_.get(), &ServingThread::driveActivity,
                     [this](const DriveActivity& a) { activities_.push_back(a); });
    bool ok = true;
    for (const auto& [drive, path] : images_) ok = ok && session_->LoadImage(drive, path).ok();
    ok = ok && session_->OpenPort(pty.portName(), 460800, false).ok();
    pty.ReleaseSlave();
    return ok;
  }

  // Ends serving and closes the images; afterwards what was seen is the test's.
  void Stop() {
    if (!session_) return;
    // Answered by the serving thread: all it reported is queued for us now.
    (void)session_->Busy();
    QCoreApplication::processEvents();
    session_.reset();
  }

  ~ServedPty() { Stop(); }

  // Every drive activity the session reported; read it after Stop.
  [[nodiscard]] const std::vector<DriveActivity>& activities() const { return activities_; }

 private:
  std::vector<std::pair<int, std::string>> images_;
  std::vector<DriveActivity> activities_;
  std::unique_ptr<ServingThread> session_;
};

}  // namespace dorvane::testing
