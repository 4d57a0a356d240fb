#include "serving/serving_session.h"

#include <QSerialPort>

#include "serial_port/qt_serial_port.h"

namespace dorvane {

ServingSession::ServingSession(QObject* parent) : QObject(parent) {
  Timer1.setSingleShot(true);
  Timer1.setTimerType(Qt::PreciseTimer);
  connect(&Timer1, &QTimer::timeout, this, &ServingSession::Timer1Timer);
  reopen_.setInterval(kReopenMs);
  connect(&reopen_, &QTimer::timeout, this, &ServingSession::Retry);
}

ServingSession::~ServingSession() {
  drives_.CloseAllImages();
  Detach();
}

std::optional<QString> ServingSession::OpenPort(const QString& portName, qint32 baudRate,
                                                bool reportFailure) {
  reopen_.stop();
  Detach();
  portName_ = portName;
  baudRate_ = baudRate;
  QString error;
  if (Attach(portName, baudRate, &error)) {
    emit portServing();
    return std::nullopt;
  }
  if (retryWhileAbsent_) reopen_.start();
  if (reportFailure) emit portFailed(error);
  return error;
}

void ServingSession::ClosePort() {
  reopen_.stop();
  Detach();
}

bool ServingSession::PortOpen() const { return port_ && port_->isOpen(); }

bool ServingSession::AwaitingPort() const { return reopen_.isActive(); }

bool ServingSession::Attach(const QString& portName, qint32 baudRate, QString* error) {
  OpenedPort opened = OpenSerialPort(portName, baudRate);
  if (!opened.port) {
    *error = opened.error;
    return false;
  }
  port_ = std::move(opened.port);
  QSerialPort* port = port_.get();
  connect(port, &QSerialPort::readyRead, this, &ServingSession::Timer1Timer);
  connect(port, &QSerialPort::bytesWritten, this, &ServingSession::OnBytesWritten);
  connect(port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { OnPortError(static_cast<int>(e)); });
  // Bytes may already wait in the device.
  QMetaObject::invokeMethod(this, &ServingSession::Timer1Timer, Qt::QueuedConnection);
  return true;
}

void ServingSession::Detach() {
  if (!port_) return;
  QSerialPort* port = port_.release();
  port->disconnect(this);
  port->close();
  // It may be in the middle of emitting the signal that brought us here.
  port->deleteLater();
  // A frame awaited from this line can never come now: it gets its status 2
  // at once (sent nowhere), or the next line's first bytes would be taken
  // as the rest of it.
  server_.LineClosed(Clock::now());
  ArmDeadline();
  CheckIdle();
}

void ServingSession::OnPortError(int error) {
  switch (static_cast<QSerialPort::SerialPortError>(error)) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
      break;
    default:
      return;
  }
  // A device unplugged, or a pseudo-terminal hung up (it reads as end of
  // file, which Qt reports as a read error). Left open, the dead descriptor
  // would keep waking the event loop.
  QString text;
  if (port_) {
    // Qt's text for a hung-up pseudo-terminal is the errno of its last ioctl,
    // which says nothing to a user.
    text = static_cast<QSerialPort::SerialPortError>(error) == QSerialPort::ResourceError
               ? QStringLiteral("the device is gone: %1").arg(port_->errorString())
               : QStringLiteral("the line hung up or failed: %1").arg(port_->errorString());
  }
  Detach();
  reopen_.start();
  emit portLost(text);
}

void ServingSession::Retry() {
  QString error;
  if (!Attach(portName_, baudRate_, &error)) return;
  reopen_.stop();
  emit portServing();
}

void ServingSession::Timer1Timer() {
  server_.TimePassed(Clock::now());
  while (port_ && port_->isOpen()) {
    // Taken again once the line has caught up (bytesWritten).
    if (port_->bytesToWrite() > kMaxPendingOutput) break;
    const qint64 got =
        port_->read(reinterpret_cast<char*>(readBuffer_.data()), static_cast<qint64>(readBuffer_.size()));
    if (got <= 0) break;
    server_.Received(std::span(readBuffer_).first(static_cast<std::size_t>(got)), Clock::now());
  }
  ArmDeadline();
  CheckIdle();
}

void ServingSession::OnBytesWritten() {
  if (port_ && port_->bytesAvailable() > 0 && port_->bytesToWrite() <= kMaxPendingOutput)
    Timer1Timer();
  CheckIdle();
}

void ServingSession::ArmDeadline() {
  const std::optional<Clock::time_point> deadline = server_.NextDeadline();
  if (!deadline) {
    Timer1.stop();
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  Timer1.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
}

bool ServingSession::Busy() const {
  return server_.Busy() || (port_ && port_->bytesToWrite() > 0);
}

void ServingSession::CheckIdle() {
  const bool busy = Busy();
  if (wasBusy_ && !busy) {
    wasBusy_ = false;
    emit idle();
  }
  wasBusy_ = busy;
}

std::optional<std::string> ServingSession::LoadImage(int d, const std::string& utf8Path) {
  server_.DriveChanged(d);
  return drives_.LoadImage(d, utf8Path);
}

void ServingSession::UnloadImage(int d) {
  server_.DriveChanged(d);
  drives_.UnloadImage(d);
}

void ServingSession::CloseAllImages() {
  for (int d = 0; d < kDriveSlots; ++d) server_.DriveChanged(d);
  drives_.CloseAllImages();
}

void ServingSession::UpdateIndicators(int drive, int headLoad, int track) {
  emit driveActivity(DriveActivity{drive, headLoad != 0, track});
}

void ServingSession::Served(const Exchange& exchange) {
  emit served(exchange);
  if (exchange.answer == Exchange::Answer::kWriteStatus && exchange.status != 0 &&
      drives_.TakeDetachedNotice(exchange.drive))
    emit imageDetached(exchange.drive, QString::fromStdString(drives_.ImagePath(exchange.drive)));
}

void ServingSession::Send(std::span<const std::uint8_t> bytes) {
  if (!PortOpen()) return;
  port_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  // Out now rather than on the next pass of the event loop.
  port_->flush();
}

}  // namespace dorvane
