// A serving session on a thread of its own, and its face on the thread that
// owns it (the window's, or dorvane-serve's main thread).
//
// The port, the command server and the image reads and writes of the
// board's exchanges all live on the serving thread, so nothing the views do
// (a repaint, a dialog, a web request, a folder scan, trace output) can delay,
// misframe or drop an exchange. The views get drive activity, port state and
// detach notices as queued signals, and a copy of the session's state; their
// commands are requests that the serving thread applies between exchanges,
// never while a track being written is awaited.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serving/line_report.h"
#include "serving/serving_session.h"

namespace dorvane {

// The drives as the session last reported them.
class DriveView {
 public:
  [[nodiscard]] bool DriveLoaded(int d) const { return !paths_[Slot(d)].empty(); }
  [[nodiscard]] std::uint16_t LoadedDriveMask() const;
  // The path as it was loaded; empty for an empty drive.
  [[nodiscard]] const std::string& ImagePath(int d) const { return paths_[Slot(d)]; }
  [[nodiscard]] int driveMaxTrack(int d) const { return maxTrack_[Slot(d)]; }
  // When the board last wrote one of the image's tracks (see
  // ServingSession::lastWrite), and whether a frame for it is awaited.
  [[nodiscard]] std::optional<Clock::time_point> lastWrite(int d) const { return lastWrite_[Slot(d)]; }
  [[nodiscard]] bool FrameAwaited(int d) const { return frameDrive_ == d; }
  // kNone for an empty drive.
  [[nodiscard]] Protection DriveProtection(int d) const { return protection_[Slot(d)]; }
  [[nodiscard]] bool DriveProtected(int d) const { return DriveProtection(d) != Protection::kNone; }

 private:
  friend class ServingThread;
  static std::size_t Slot(int d) { return static_cast<std::size_t>(d) & (kDriveSlots - 1); }
  std::array<std::string, kDriveSlots> paths_;
  std::array<int, kDriveSlots> maxTrack_{};
  std::array<std::optional<Clock::time_point>, kDriveSlots> lastWrite_{};
  std::optional<int> frameDrive_;
  std::array<Protection, kDriveSlots> protection_{};
};

struct SessionState {
  std::uint64_t seq = 0;  // later states have higher numbers
  QString portName;
  qint32 baudRate = 0;
  bool portOpen = false;
  bool awaitingPort = false;
  DriveView drives;
};

class ServingThread : public QObject {
  Q_OBJECT

 public:
  explicit ServingThread(QObject* parent = nullptr);
  // Closes the images (syncing what was written) and the port, then ends
  // the thread.
  ~ServingThread() override;

  // --- Requests that wait until the serving thread has applied them (at
  // most the rest of a frame being written). The state below shows their
  // effect when they return.
  Status OpenPort(const QString& portName, qint32 baudRate, bool reportFailure = true);
  void ClosePort();
  [[nodiscard]] Status LoadImage(int d, const std::string& utf8Path, bool protect = false);
  void UnloadImage(int d);
  [[nodiscard]] Status SetProtected(int d, bool on);
  void CloseAllImages();
  void setRetryWhileAbsent(bool retry);

  // --- Without waiting, for a loop that serves others (the web page): the
  // check and the change are one step on the serving thread, so two
  // requests for one drive cannot both pass the check. done runs on this
  // object's thread.
  struct LoadOutcome {
    bool driveHeldAnImage = false;  // nothing was loaded
    Status loaded;                  // the load's, when it was tried
  };
  void RequestLoadIntoEmpty(int d, const std::string& utf8Path, std::function<void(LoadOutcome)> done);
  // done gets whether the drive held an image.
  void RequestUnloadIfLoaded(int d, std::function<void(bool)> done);
  // done gets the drives once every request made before this one has been
  // applied: a check that no earlier load slips past.
  void RequestCurrentDrives(std::function<void(const DriveView&)> done);
  // done gets the outcome of DriveTable::SetProtected.
  void RequestSetProtected(int d, bool on, std::function<void(Status)> done);
  // Exchanges the two drives' images and protections once no frame is
  // awaited for either.
  void RequestSwapDrives(int a, int b, std::function<void()> done);
  // Makes the drives hold loads (see DriveTable::LoadDrives) once no frame
  // is awaited for any drive; done gets the drives changed, or the reason
  // nothing was.
  void RequestLoadDrives(const DriveTable::DriveLoads& loads, std::function<void(Result<std::uint16_t>)> done);

  // --- The state as last reported.
  [[nodiscard]] const SessionState& state() const { return state_; }
  [[nodiscard]] const DriveView& drives() const { return state_.drives; }
  [[nodiscard]] bool PortOpen() const { return state_.portOpen; }
  [[nodiscard]] bool AwaitingPort() const { return state_.awaitingPort; }
  [[nodiscard]] const QString& portName() const { return state_.portName; }
  [[nodiscard]] qint32 baudRate() const { return state_.baudRate; }
  // The line's counters, copied on the serving thread when asked, so that
  // serving sends nothing across per block. Line waits (briefly: the serving
  // thread answers between two reads); RequestLine answers later, on this
  // object's thread.
  [[nodiscard]] LineReport Line() const;
  void RequestLine(std::function<void(LineReport)> done);
  // Asks the serving thread now: an exchange in progress (see
  // ServingSession::Busy).
  [[nodiscard]] bool Busy() const;

 signals:
  // As ServingSession's, delivered on this object's thread.
  void driveActivity(const dorvane::DriveActivity& activity);
  void served(const dorvane::Exchange& exchange);
  void portFailed(const QString& error);
  void portLost(const QString& error);
  void portServing();
  void imageDetached(int drive, const QString& path);
  void imageTrouble(int drive, const QString& path, const QString& reason);
  void idle();
  // state() has changed.
  void stateChanged();
  // As ServingSession's: the line's counters have moved; ask for Line.
  void lineActive();

 protected:
  void connectNotify(const QMetaMethod& signal) override;
  void disconnectNotify(const QMetaMethod& signal) override;

 private:
  // Runs f on the serving thread between exchanges and waits for it; the
  // state is brought up to date before this returns.
  void Call(int drive, std::function<void(ServingSession&)> f);
  // Runs f on the serving thread at once and waits: for questions only.
  void Ask(std::function<void(ServingSession&)> f) const;
  // On the serving thread.
  [[nodiscard]] SessionState Snapshot();
  [[nodiscard]] static LineReport LineOf(const ServingSession& s);
  void Apply(SessionState state);
  // Runs change on the serving thread between exchanges, then done on this
  // object's thread, with the state brought up to date first.
  void Request(int drive, std::function<void(ServingSession&)> change, std::function<void()> done);
  void Request(int drive, int otherDrive, std::function<void(ServingSession&)> change,
               std::function<void()> done);

  QThread thread_;
  // Lives on the serving thread: the context of every request.
  QObject* context_ = nullptr;
  std::unique_ptr<ServingSession> session_;
  SessionState state_;
  std::uint64_t seq_ = 0;  // on the serving thread
  // Someone listens to served.
  std::atomic<bool> wantServed_{false};
};

}  // namespace dorvane

