// The real command server on the slave of a pseudo-terminal, opened through
// the real serial port code and ticking every 10 ms on a thread of its own;
// the test plays the board on the master.
#pragma once

#include <QThread>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "drive_service/command_server.h"
#include "drive_service/drive_table.h"
#include "pty_pair.h"
#include "recording_display.h"
#include "serial_port/qt_serial_port.h"

namespace dorvane::testing {

class ServedPty {
 public:
  // The drive table is the server's from Start to Stop; fill it before.
  DriveTable drives;
  PtyPair pty;

  // False when the server could not open the slave.
  bool Start() {
    std::promise<bool> opened;
    auto ready = opened.get_future();
    thread_.reset(QThread::create([this, opened = std::move(opened)]() mutable {
      QtSerialPort port;  // on the server's thread, like everything it uses
      const bool ok = port.Open(pty.portName(), 460800);
      opened.set_value(ok);
      if (!ok) return;
      CommandServer server(drives, port, display_);
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        server.Tick();
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    }));
    thread_->start();
    const bool ok = ready.get();
    pty.ReleaseSlave();
    return ok;
  }

  // Ends the ticks; afterwards the drive table and the display are the test's.
  void Stop() {
    if (!thread_) return;
    stop_ = true;
    thread_->wait();
    thread_.reset();
  }

  ~ServedPty() { Stop(); }

  [[nodiscard]] const RecordingDisplay& display() const { return display_; }

 private:
  RecordingDisplay display_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<QThread> thread_;
};

}  // namespace dorvane::testing
