#include "serial_port/serial_line.h"

#include <QFile>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstring>

#if !defined(Q_OS_WIN)
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dorvane {

namespace {

#if !defined(Q_OS_WIN)
// The errors by which a device says that it is gone for good. Anything else
// (EAGAIN above all: a full transmit buffer) is a moment's refusal.
bool DeviceGone(int error) {
  switch (error) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE:
    case EBADF:
      return true;
    default:
      return false;
  }
}

constexpr int kRetryMs = 10;
#endif

}  // namespace

SerialLine::SerialLine(std::unique_ptr<QSerialPort> port, QString devicePath, std::size_t maxPending,
                       QObject* parent)
    : QObject(parent), port_(std::move(port)), devicePath_(std::move(devicePath)) {
  connect(port_.get(), &QSerialPort::readyRead, this, [this] {
    if (!taking_) emit readable();
  });
  connect(port_.get(), &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { OnPortError(static_cast<int>(e)); });
#if defined(Q_OS_WIN)
  Q_UNUSED(maxPending);
  connect(port_.get(), &QSerialPort::bytesWritten, this, [this](qint64 bytes) {
    sent_ += static_cast<std::uint64_t>(bytes);
    emit sentSome();
  });
#else
  fd_ = static_cast<int>(port_->handle());
  out_.reserve(maxPending + 64 * 1024);
  writable_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
  writable_->setEnabled(false);
  connect(writable_, &QSocketNotifier::activated, this, [this] {
    const std::uint64_t before = sent_;
    if (!WriteSome()) return;
    if (sent_ != before) emit sentSome();
  });
  retry_ = new QTimer(this);
  retry_->setSingleShot(true);
  retry_->setInterval(kRetryMs);
  connect(retry_, &QTimer::timeout, this, [this] {
    const std::uint64_t before = sent_;
    if (!WriteSome()) return;
    if (sent_ != before) emit sentSome();
  });
#endif
}

SerialLine::~SerialLine() {
  if (port_) {
    port_->disconnect(this);
    port_->close();
  }
}

std::size_t SerialLine::Read(std::span<std::uint8_t> into) {
  if (lost_) return 0;
  // Also wakes Qt's reading again after a refusal of the device.
  const qint64 got = port_->read(reinterpret_cast<char*>(into.data()), static_cast<qint64>(into.size()));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void SerialLine::TakeWaiting() {
  if (lost_) return;
  taking_ = true;
#if defined(Q_OS_WIN)
  port_->waitForReadyRead(0);
#else
  // Only when something waits: Qt's wait also runs its own write path.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) port_->waitForReadyRead(0);
#endif
  taking_ = false;
}

void SerialLine::Write(std::span<const std::uint8_t> bytes) {
  if (lost_ || bytes.empty()) return;
#if defined(Q_OS_WIN)
  port_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
#else
  if (head_ > 0 && out_.size() + bytes.size() > out_.capacity()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  // Out now where the driver has room; the rest when it says so.
  if (!writable_->isEnabled() && !retry_->isActive()) WriteSome();
#endif
}

std::size_t SerialLine::Pending() const {
#if defined(Q_OS_WIN)
  return lost_ ? 0 : static_cast<std::size_t>(port_->bytesToWrite());
#else
  return out_.size() - head_;
#endif
}

#if !defined(Q_OS_WIN)
bool SerialLine::WriteSome() {
  writable_->setEnabled(false);
  while (head_ < out_.size()) {
    const ssize_t put = ::write(fd_, out_.data() + head_, out_.size() - head_);
    if (put > 0) {
      head_ += static_cast<std::size_t>(put);
      sent_ += static_cast<std::uint64_t>(put);
      continue;
    }
    const int error = put < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      writable_->setEnabled(true);
      return true;
    }
    if (DeviceGone(error) || !GoneReason(0).isEmpty()) {
      // Reported from the loop: the caller may be in the middle of a block.
      const QString why = QStringLiteral("the device is gone: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
      lost_ = true;
      QMetaObject::invokeMethod(this, [this, why] { Lose(why); }, Qt::QueuedConnection);
      return false;
    }
    retry_->start();
    return true;
  }
  out_.clear();
  head_ = 0;
  return true;
}
#endif

QString SerialLine::GoneReason(int error) const {
#if defined(Q_OS_WIN)
  // Windows reports a removed device as a resource error.
  if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
      error == QSerialPort::WriteError)
    return QStringLiteral("the device is gone: %1").arg(port_->errorString());
  return {};
#else
  Q_UNUSED(error);
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
    return QStringLiteral("the line hung up");
  struct stat open{}, named{};
  if (::fstat(fd_, &open) != 0) return QStringLiteral("the device is gone");
  const QByteArray path = QFile::encodeName(devicePath_);
  if (::stat(path.constData(), &named) != 0 || named.st_rdev != open.st_rdev)
    return QStringLiteral("the device is gone: %1 no longer names it").arg(devicePath_);
  return {};
#endif
}

void SerialLine::OnPortError(int error) {
  if (lost_) return;
  switch (static_cast<QSerialPort::SerialPortError>(error)) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
      break;
    default:
      return;
  }
  const QString why = GoneReason(error);
  if (!why.isEmpty()) {
    lost_ = true;
    // Qt may be in the middle of emitting; the port closes from the loop.
    QMetaObject::invokeMethod(this, [this, why] { Lose(why); }, Qt::QueuedConnection);
    return;
  }
  // A moment's refusal of the device. Qt stops reading after one; a read
  // starts it again.
  port_->clearError();
  QMetaObject::invokeMethod(this, [this] {
    if (!lost_) emit readable();
  }, Qt::QueuedConnection);
}

void SerialLine::Close() {
  lost_ = true;
  port_->disconnect(this);
  port_->close();
#if !defined(Q_OS_WIN)
  writable_->setEnabled(false);
  retry_->stop();
  out_.clear();
  head_ = 0;
#endif
}

void SerialLine::Lose(const QString& why) {
  if (!port_->isOpen()) return;  // closed meanwhile
  Close();
  emit lost(why);
}

}  // namespace dorvane
