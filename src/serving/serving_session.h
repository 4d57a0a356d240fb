// Serving the board, with no window: the drive table, the port and the
// command server, driven by the port's own events. The window and the
// headless server are both views of one of these.
//
// Nothing here waits: bytes are taken as the port reports them, answers are
// handed to the port and leave as the line takes them, and the only timers run
// while a block is partly in, a frame is awaited or a lost port is retried. An
// idle session with its port open wakes nobody.
//
// Signals are emitted from inside the session's handlers. A slot that runs a
// nested event loop (a modal dialog) must be connected queued, so that the
// session is not re-entered in the middle of a block.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive_service/command_server.h"
#include "drive_service/drive_indicators.h"
#include "drive_service/drive_table.h"
#include "drive_service/outcome.h"

namespace dorvane {

class SerialLine;

// A far end that takes nothing (a pseudo-terminal whose master is not read)
// must not hold a stop, or a port change, for good.
inline constexpr int kWriteDrainMs = 15000;
// A lost port, or one not there yet, is tried again this often.
inline constexpr int kReopenMs = 1000;
// The line's counters are said to have moved at most this often.
inline constexpr int kLineActiveMs = 1000;

class ServingSession : public QObject, private ServerEvents, private LineOutput {
  Q_OBJECT

 public:
  explicit ServingSession(QObject* parent = nullptr);
  // Closes the images (syncing what was written) and the port.
  ~ServingSession() override;

  // --- The port.
  // Closes the port in use, then opens portName at baudRate for exclusive
  // use. On failure the port stays closed and, when reportFailure is set,
  // portFailed carries the failure's reason. A later loss of this port is
  // retried once a second (see retryWhileAbsent).
  Status OpenPort(const QString& portName, qint32 baudRate, bool reportFailure = true);
  // Closes the port and stops any retry.
  void ClosePort();
  [[nodiscard]] bool PortOpen() const;
  // True while the chosen port is lost (or absent) and retried.
  [[nodiscard]] bool AwaitingPort() const;
  // The port last chosen, whether or not it is open.
  [[nodiscard]] const QString& portName() const { return portName_; }
  [[nodiscard]] qint32 baudRate() const { return baudRate_; }
  // When set, a port that cannot be opened at all is retried as a lost one
  // is (a service started before its USB adapter is there). Off by default:
  // the window leaves a failed pick to its user.
  void setRetryWhileAbsent(bool retry) { retryWhileAbsent_ = retry; }

  // --- The drives.
  [[nodiscard]] Status LoadImage(int d, const std::string& utf8Path, bool protect = false);
  void UnloadImage(int d);
  // See DriveTable::SetProtected and SwapDrives.
  [[nodiscard]] Status SetProtected(int d, bool on);
  void SwapDrives(int a, int b);
  // See DriveTable::LoadDrives; on success, the drives it changed.
  [[nodiscard]] Result<std::uint16_t> LoadDrives(const DriveTable::DriveLoads& loads);
  void CloseAllImages();
  [[nodiscard]] const DriveTable& drives() const { return drives_; }
  // When the board last wrote a track of drive d's image (a frame answered
  // with "WSTA", whatever its status); nothing since the image was loaded.
  [[nodiscard]] std::optional<Clock::time_point> lastWrite(int d) const {
    return lastWrite_[static_cast<std::size_t>(d) & (kDriveSlots - 1)];
  }
  // The drive whose frame is awaited, if any.
  [[nodiscard]] std::optional<int> frameDrive() const;

  // What the line has carried since the port was last opened.
  [[nodiscard]] const LineCounters& lineCounters() const { return server_.counters(); }

  // True while an exchange is in progress: a block partly in, a frame
  // awaited, or answers not yet taken by the line.
  [[nodiscard]] bool Busy() const;

  // Runs request now, or, while a frame is awaited that it touches, once
  // the frame is in or late: a load or an unload of that drive, or a change
  // of the line, never lands in the middle of a track being written.
  // Requests for other drives run at once. Requests held run in order.
  static constexpr int kWholeSession = -1;  // the line, or every drive
  void RunBetweenExchanges(int drive, std::function<void()> request);
  // The same for a request that touches two drives (a swap): it waits for
  // a frame awaited for either.
  void RunBetweenExchanges(int drive, int otherDrive, std::function<void()> request);

 signals:
  // Every request that names a drive, in order.
  void driveActivity(const dorvane::DriveActivity& activity);
  // Every block served or dropped; for traces.
  void served(const dorvane::Exchange& exchange);
  // OpenPort failed and asked for a report; the port's own text.
  void portFailed(const QString& error);
  // The open port failed or vanished; it is retried once a second.
  void portLost(const QString& error);
  // The port is open and served: after OpenPort, or when a retry succeeds.
  void portServing();
  // A write was refused because the image's path no longer names the file
  // that is open (renamed over or deleted); once per drive and load.
  void imageDetached(int drive, const QString& path);
  // Trouble with an image's writes, once each time it begins (see
  // DriveTable::TroubleNotice): the reason holds the system's.
  void imageTrouble(int drive, const QString& path, const QString& reason);
  // Busy() has become false.
  void idle();
  // The port or a drive has changed, or a drive was written or has a frame
  // awaited: what views show of them.
  void stateChanged();
  // The line's counters have moved since the last lineActive: at most every
  // kLineActiveMs, then once more after the last change, never while idle.
  void lineActive();

 private:
  // Received bytes move the server on.
  void OnReceived();
  // The server's deadline has come: what waits in the line is taken first.
  void OnDeadline();
  // Takes received bytes into the server while the line keeps up; true when
  // any were taken.
  bool TakeReceived();
  void OnSent();
  void OnLost(const QString& why);
  // Reports the exchanges whose answers the line has taken.
  void ReportSent(bool lineLost);
  void RunDeferred();
  void Retry();
  Status Attach(const QString& portName, qint32 baudRate);
  void Detach();
  void ArmDeadline();
  void CheckIdle();
  // The line has carried something: lineActive within kLineActiveMs.
  void NoteLineActive();

  // Emits the drive activity gathered while blocks were handled.
  void ReportActivity();
  // Emits the trouble notices due.
  void ReportTrouble();

  // ServerEvents
  void UpdateIndicators(int drive, int headLoad, int track) override;
  void Served(const Exchange& exchange) override;
  // LineOutput
  void Send(std::span<const std::uint8_t> bytes) override;

  DriveTable drives_;
  CommandServer server_{drives_, *this, *this};
  std::unique_ptr<SerialLine> port_;
  QString portName_;
  qint32 baudRate_ = 0;
  bool retryWhileAbsent_ = false;
  bool wasBusy_ = false;
  // Answers wait while the line is this far behind: a board that asks faster
  // than it reads cannot grow the program without bound.
  static constexpr std::size_t kMaxPendingOutput = 64 * 1024;
  // The server's deadlines (a partial block's quiet, a frame's wait).
  QTimer deadline_;
  QTimer reopen_;
  QTimer lineActive_;
  std::array<std::uint8_t, 4096> readBuffer_{};

  // Exchanges whose answers wait for the line, each with the line's count
  // of bytes sent once its answer is out. A fixed ring: the output it
  // waits for is bounded too.
  struct Owed {
    Exchange exchange;
    std::uint64_t sentMark = 0;
  };
  static constexpr std::size_t kOwedExchanges = 16 * 1024;
  std::vector<Owed> owed_;
  std::size_t owedHead_ = 0;
  std::size_t owedCount_ = 0;

  std::array<DriveActivity, 32> pendingActivity_{};
  std::size_t activityCount_ = 0;

  std::vector<std::function<void()>> deferred_;
  bool deferredQueued_ = false;

  std::array<std::optional<Clock::time_point>, kDriveSlots> lastWrite_{};
  // Told once the blocks at hand are answered (CheckIdle), not from inside
  // their handling.
  bool writesChanged_ = false;
  std::optional<int> reportedFrameDrive_;
};

}  // namespace dorvane

Q_DECLARE_METATYPE(dorvane::DriveActivity)
