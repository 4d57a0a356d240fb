#include "board_sim/serial_board_line.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <thread>

namespace dorvane {

namespace {

// A port without flow control drains at its rate; this only bounds a write to
// a device that takes nothing.
constexpr int kWriteDrainMs = 15000;

int MillisecondsUntil(BoardLine::Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BoardLine::Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

Status SerialBoardLine::Open(const QString& portName, qint32 baudRate) {
  port_.setPortName(portName);
  if (!port_.open(QIODevice::ReadWrite))
    return Status::Failure(QStringLiteral("cannot open %1: %2").arg(portName, port_.errorString()));
  const bool configured =
      port_.setBaudRate(baudRate) && port_.setDataBits(QSerialPort::Data8) &&
      port_.setParity(QSerialPort::NoParity) && port_.setStopBits(QSerialPort::OneStop) &&
      port_.setFlowControl(QSerialPort::NoFlowControl);
  if (!configured) {
    Status failed = Status::Failure(QStringLiteral("cannot set %1 to %2 baud 8N1: %3")
                                        .arg(portName)
                                        .arg(baudRate)
                                        .arg(port_.errorString()));
    port_.close();
    return failed;
  }
  // Whatever the other side sent before we were listening is not ours.
  port_.clear(QSerialPort::Input);
  port_.clearError();
  return {};
}

bool SerialBoardLine::Usable() const {
  // A wait that timed out leaves its mark in error(); anything else means
  // the device failed (unplugged, read or write error).
  const QSerialPort::SerialPortError error = port_.error();
  return port_.isOpen() &&
         (error == QSerialPort::NoError || error == QSerialPort::TimeoutError);
}

bool SerialBoardLine::Write(std::span<const std::uint8_t> bytes) {
  if (!Usable()) return false;
  if (bytes.empty()) return true;
  const auto size = static_cast<qint64>(bytes.size());
  if (port_.write(reinterpret_cast<const char*>(bytes.data()), size) != size) return false;
  QDeadlineTimer deadline(kWriteDrainMs);
  while (port_.bytesToWrite() > 0) {
    if (!Usable() || deadline.hasExpired()) return false;
    port_.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
  return true;
}

std::size_t SerialBoardLine::ReadUntil(std::span<std::uint8_t> into,
                                       Clock::time_point deadline) {
  auto* data = reinterpret_cast<char*>(into.data());
  const auto wanted = static_cast<qint64>(into.size());
  qint64 total = 0;
  while (total < wanted && Usable()) {
    const qint64 got = port_.read(data + total, wanted - total);
    if (got > 0) total += got;
    if (total >= wanted) break;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) break;
    port_.waitForReadyRead(left);
  }
  // A failed port is a silent line: keep the caller's time.
  if (!Usable()) std::this_thread::sleep_until(deadline);
  return static_cast<std::size_t>(total);
}

}  // namespace dorvane
