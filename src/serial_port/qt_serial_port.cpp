#include "serial_port/qt_serial_port.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>

#if defined(Q_OS_LINUX)
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif
#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dorvane {

namespace {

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

// USB serial adapters hold received bytes back for a latency timer (FTDI:
// 16 ms). The low-latency flag, which an unprivileged caller may set, turns
// that into 1 ms on the FTDI driver; others ignore it, and a device that is no
// serial port at all (a pseudo-terminal) refuses it, which is no failure.
void AskForLowLatency(QSerialPort& port) {
#if defined(Q_OS_LINUX)
  serial_struct serial{};
  if (::ioctl(port.handle(), TIOCGSERIAL, &serial) != 0) return;
  if (serial.flags & ASYNC_LOW_LATENCY) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  (void)::ioctl(port.handle(), TIOCSSERIAL, &serial);
#else
  Q_UNUSED(port);
#endif
}

QString InUseText(const QString& portName) {
  return QStringLiteral("%1 is in use by another program").arg(portName);
}

#if defined(Q_OS_UNIX)
// What the path leads to, links followed: the lock file Qt makes is named
// after the path it opens, so /dev/pts/3 and a link to it get one name.
QString CanonicalDevicePath(const QString& portName) {
  const QString path = DevicePath(portName);
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? path : canonical;
}

// TIOCEXCL does not bind root, and a lock file is only as good as the name it
// was made for: a lock on the open device itself holds for every opener that
// asks for it, however it named the device.
bool LockDevice(QSerialPort& port) {
  int locked;
  do {
    locked = ::flock(static_cast<int>(port.handle()), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 || errno != EWOULDBLOCK;
}
#endif

}  // namespace

std::optional<QString> NotASerialPort(const QString& portName) {
#if defined(Q_OS_UNIX)
  const QByteArray path = QFile::encodeName(DevicePath(portName));
  struct stat st {};
  if (::stat(path.constData(), &st) != 0) return std::nullopt;  // absent: waited for
  const auto refused = [&](const char* what) {
    return QStringLiteral("%1 is not a serial port but %2").arg(portName, QLatin1String(what));
  };
  if (S_ISREG(st.st_mode)) return refused("a regular file");
  if (S_ISDIR(st.st_mode)) return refused("a folder");
  if (S_ISFIFO(st.st_mode)) return refused("a FIFO");
  if (S_ISSOCK(st.st_mode)) return refused("a socket");
  if (S_ISBLK(st.st_mode)) return refused("a block device");
  if (!S_ISCHR(st.st_mode)) return refused("not a device");
  // A character device may still be no terminal (/dev/null); only an open
  // tells, and one that fails tells nothing.
  const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  if (!terminal) return refused("a device that is no terminal");
#else
  Q_UNUSED(portName);
#endif
  return std::nullopt;
}

namespace {

// Qt reports a port that another program holds (its lock file, or the
// exclusive open) as a permission error; say which it is.
QString OpenFailureText(const QSerialPort& port, const QString& portName) {
#if defined(Q_OS_UNIX)
  if (port.error() == QSerialPort::PermissionError &&
      ::access(QFile::encodeName(DevicePath(portName)).constData(), R_OK | W_OK) == 0)
    return InUseText(portName);
#endif
  if (const std::optional<QString> notSerial = NotASerialPort(portName)) return *notSerial;
  return port.errorString();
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

int BaudIndexForRate(qint32 rate) {
  for (std::size_t i = 0; i < kBaudTable.size(); ++i)
    if (kBaudTable[i].rate == rate) return static_cast<int>(i);
  return -1;
}

QString DevicePath(const QString& portName) {
#ifdef Q_OS_WIN
  return portName;
#else
  if (portName.startsWith(u'/')) return portName;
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

Result<std::unique_ptr<QSerialPort>> OpenSerialPort(const QString& portName, qint32 baudRate) {
  if (portName.isEmpty()) return Status::Failure("No port chosen");
  auto port = std::make_unique<QSerialPort>();
#if defined(Q_OS_UNIX)
  port->setPortName(CanonicalDevicePath(portName));
#else
  port->setPortName(DevicePath(portName));
#endif
  // QSerialPort opens exclusively: a lock file and TIOCEXCL on Unix, no
  // sharing on Windows.
  if (!port->open(QIODevice::ReadWrite))
    return Status::Failure(OpenFailureText(*port, portName));
#if defined(Q_OS_UNIX)
  if (!LockDevice(*port)) {
    port->close();
    return Status::Failure(InUseText(portName));
  }
#endif
  const bool configured =
      port->setBaudRate(baudRate) && port->setDataBits(QSerialPort::Data8) &&
      port->setParity(QSerialPort::NoParity) && port->setStopBits(QSerialPort::OneStop) &&
      port->setFlowControl(QSerialPort::NoFlowControl);
  if (!configured) {
    Status failed = Status::Failure(port->errorString());
    port->close();
    return failed;
  }
  // A device without modem lines, such as a pseudo-terminal, refuses these;
  // that is no failure.
  port->setDataTerminalReady(false);
  port->setRequestToSend(false);
  AskForLowLatency(*port);
  port->setReadBufferSize(kReadBufferBytes);
  port->clearError();
  return port;
}

}  // namespace dorvane
