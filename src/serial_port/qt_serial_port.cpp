#include "serial_port/qt_serial_port.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>

#ifndef Q_OS_WIN
#include <poll.h>
#endif

namespace dorvane {

namespace {

constexpr int kTrackWaitMs = 5000;
// A line without flow control drains at its baud rate, so every write ends;
// the bound only keeps a far end that takes nothing (a pseudo-terminal whose
// master is not read) from freezing the window for good.
constexpr int kWriteDrainMs = 15000;

// "ttyS2" before "ttyS10": runs of digits compare by value.
bool NaturalLess(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype ei = i, ej = j;
      while (ei < a.size() && a[ei].isDigit()) ++ei;
      while (ej < b.size() && b[ej].isDigit()) ++ej;
      const qulonglong na = a.mid(i, ei - i).toULongLong();
      const qulonglong nb = b.mid(j, ej - j).toULongLong();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return (a.size() - i) < (b.size() - j);
}

// Whether the system may hold bytes, or news of a failure, for the port. Asking
// Qt to collect when there is nothing makes it time out, and its time-out
// builds an error text: on every quiet tick that would cost an allocation and
// a signal. A failed or hung-up line still counts, so that Qt sees the
// failure and the port is closed.
bool SystemMayHoldBytes(QSerialPort& port) {
#ifdef Q_OS_WIN
  // Qt keeps a read pending with the system and learns of its end only when
  // asked.
  Q_UNUSED(port);
  return true;
#else
  pollfd p{port.handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
#endif
}

bool CanOpen(const QString& portName) {
  QSerialPort probe;
  probe.setPortName(DevicePath(portName));
  if (!probe.open(QIODevice::ReadWrite)) return false;
  probe.close();
  return true;
}

}  // namespace

qint32 BaudRateForIndex(int index) {
  if (index < 0 || index >= static_cast<int>(kBaudTable.size())) return kBaudTable[0].rate;
  return kBaudTable[static_cast<std::size_t>(index)].rate;
}

QString DevicePath(const QString& portName) {
#ifdef Q_OS_WIN
  return portName;
#else
  return QStringLiteral("/dev/") + portName;
#endif
}

QStringList GetAvailablePortNames() {
  QStringList names;
#ifdef Q_OS_WIN
  for (int n = 1; n <= 32; ++n) {
    const QString name = QStringLiteral("COM%1").arg(n);
    if (CanOpen(name)) names << name;
  }
#else
  const QString dev = QStringLiteral("/dev/");
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    const QString location = info.systemLocation();
    if (!location.startsWith(dev)) continue;
    const QString name = location.mid(dev.size());
    if (!names.contains(name) && CanOpen(name)) names << name;
  }
  std::sort(names.begin(), names.end(), NaturalLess);
#endif
  return names;
}

QtSerialPort::QtSerialPort() = default;
QtSerialPort::~QtSerialPort() = default;

bool QtSerialPort::Open(const QString& portName, qint32 baudRate) {
  Close();
  auto port = std::make_unique<QSerialPort>();
  port->setPortName(DevicePath(portName));
  // QSerialPort opens exclusively: a lock file and TIOCEXCL on Unix, no
  // sharing on Windows.
  if (portName.isEmpty() || !port->open(QIODevice::ReadWrite)) return false;
  const bool configured =
      port->setBaudRate(baudRate) && port->setDataBits(QSerialPort::Data8) &&
      port->setParity(QSerialPort::NoParity) && port->setStopBits(QSerialPort::OneStop) &&
      port->setFlowControl(QSerialPort::NoFlowControl);
  if (!configured) return false;
  // A device without modem lines, such as a pseudo-terminal, refuses these;
  // that is no failure.
  port->setDataTerminalReady(false);
  port->setRequestToSend(false);
  port->clearError();
  // A port that fails or vanishes is closed at once: its reads then count as
  // no bytes, and a dead device (a hung-up line reads as end of file, which
  // Qt reports as a read error) cannot keep waking the event loop.
  QObject::connect(port.get(), &QSerialPort::errorOccurred, port.get(),
                   [p = port.get()](QSerialPort::SerialPortError error) {
                     if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
                       p->close();
                   });
  port_ = std::move(port);
  timeouts_ = LinkTimeouts::pollTimeouts;
  return true;
}

void QtSerialPort::Close() {
  if (!port_) return;
  port_->close();
  port_.reset();
}

bool QtSerialPort::IsOpen() const { return port_ && port_->isOpen(); }

std::size_t QtSerialPort::Read(std::span<std::uint8_t> into) {
  if (!IsOpen() || into.empty()) return 0;
  const auto wanted = static_cast<qint64>(into.size());
  auto* data = reinterpret_cast<char*>(into.data());

  if (timeouts_ == LinkTimeouts::pollTimeouts) {
    // Collect what the system already holds; never wait.
    if (port_->bytesAvailable() < wanted && SystemMayHoldBytes(*port_)) port_->waitForReadyRead(0);
    const qint64 got = port_->read(data, wanted);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  QDeadlineTimer deadline(kTrackWaitMs, Qt::PreciseTimer);
  qint64 total = 0;
  for (;;) {
    const qint64 got = port_->read(data + total, wanted - total);
    if (got > 0) total += got;
    if (total >= wanted || deadline.hasExpired() || !IsOpen()) break;
    port_->waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    if (!IsOpen()) break;
  }
  return static_cast<std::size_t>(total);
}

void QtSerialPort::Write(std::span<const std::uint8_t> bytes) {
  if (!IsOpen() || bytes.empty()) return;
  port_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  QDeadlineTimer deadline(kWriteDrainMs);
  while (IsOpen() && port_->bytesToWrite() > 0 && !deadline.hasExpired()) {
    if (!port_->waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
      break;
  }
}

void QtSerialPort::SetTimeouts(LinkTimeouts timeouts) { timeouts_ = timeouts; }

}  // namespace dorvane
