// The board's line, once opened: bytes in as the port reports them, bytes out
// only as the driver takes them.
//
// A real UART has a transmit buffer of a few KiB that empties at the baud
// rate, and a write that finds it full fails with EAGAIN. That is
// back-pressure, never a lost port: what the driver does not take now waits
// here and goes when it has room. The line counts as lost only when the
// device is really gone (EIO, ENXIO, ENODEV, a hang-up) or its path no longer
// names it.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class QSerialPort;
class QSocketNotifier;
class QTimer;

namespace dorvane {

class SerialLine : public QObject {
  Q_OBJECT

 public:
  // Takes a port that OpenSerialPort opened; devicePath is the path it was
  // opened under, to tell when the device is gone. Output is held up to
  // maxPending bytes beyond what the driver has taken; the caller keeps
  // within it, and a write past it is taken all the same.
  SerialLine(std::unique_ptr<QSerialPort> port, QString devicePath, std::size_t maxPending,
             QObject* parent = nullptr);
  // Closes the port; output not yet taken by the driver is dropped.
  ~SerialLine() override;

  // Received bytes that the port has taken from the device; 0 when none.
  std::size_t Read(std::span<std::uint8_t> into);
  // Takes from the device what waits in it now, without waiting, so that a
  // read that follows sees it. Before a deadline is applied: a stall of the
  // program must not pass for a quiet line.
  void TakeWaiting();

  // Hands bytes to the line; they leave in order as the driver takes them.
  void Write(std::span<const std::uint8_t> bytes);
  // Bytes handed to Write that the driver has not taken yet.
  [[nodiscard]] std::size_t Pending() const;
  // Bytes the driver has taken since the line was opened.
  [[nodiscard]] std::uint64_t Sent() const { return sent_; }

  // False once lost or closed.
  [[nodiscard]] bool IsOpen() const { return !lost_; }
  // Closes the port now, dropping output not yet taken; nothing is emitted
  // after.
  void Close();

 signals:
  // Received bytes wait to be read.
  void readable();
  // The driver took some of the pending output.
  void sentSome();
  // The device is gone; the line is closed. Emitted once, never from inside
  // Read, Write or TakeWaiting.
  void lost(const QString& why);

 private:
  void OnPortError(int error);
  // Writes what the driver takes now; false when the device is gone.
  bool WriteSome();
  // The device's state after a failed read or write: a reason when gone.
  [[nodiscard]] QString GoneReason(int error) const;
  void Lose(const QString& why);

  std::unique_ptr<QSerialPort> port_;
  QString devicePath_;
  bool lost_ = false;
  bool taking_ = false;
  std::uint64_t sent_ = 0;
#if !defined(Q_OS_WIN)
  int fd_ = -1;
  // Output not yet taken, from head_; reserved once, so that serving
  // allocates nothing.
  std::vector<std::uint8_t> out_;
  std::size_t head_ = 0;
  QSocketNotifier* writable_ = nullptr;
  // An error that says nothing of the device is tried again shortly rather
  // than in a loop.
  QTimer* retry_ = nullptr;
#endif
};

}  // namespace dorvane
