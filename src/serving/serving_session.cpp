#include "serving/serving_session.h"

#include <utility>

#include <QSerialPort>

#include "serial_port/serial_line.h"

#include "serial_port/qt_serial_port.h"

namespace dorvane {

ServingSession::ServingSession(QObject* parent) : QObject(parent) {
  owed_.resize(kOwedExchanges);
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
  connect(&deadline_, &QTimer::timeout, this, &ServingSession::OnDeadline);
  reopen_.setInterval(kReopenMs);
  connect(&reopen_, &QTimer::timeout, this, &ServingSession::Retry);
  lineActive_.setSingleShot(true);
  lineActive_.setInterval(kLineActiveMs);
  connect(&lineActive_, &QTimer::timeout, this, &ServingSession::lineActive);
  // Found on the sync worker's thread too: told on this one, after the
  // block at hand.
  drives_.SetTroubleListener([this](int) {
    QMetaObject::invokeMethod(this, &ServingSession::ReportTrouble, Qt::QueuedConnection);
  });
}

ServingSession::~ServingSession() {
  drives_.CloseAllImages();
  drives_.SetTroubleListener({});
  Detach();
}

Status ServingSession::OpenPort(const QString& portName, qint32 baudRate, bool reportFailure) {
  reopen_.stop();
  Detach();
  portName_ = portName;
  baudRate_ = baudRate;
  Status attached = Attach(portName, baudRate);
  if (attached.ok()) {
    emit portServing();
    return attached;
  }
  if (retryWhileAbsent_) reopen_.start();
  emit stateChanged();
  if (reportFailure) emit portFailed(QString::fromStdString(attached.error()));
  return attached;
}

void ServingSession::ClosePort() {
  reopen_.stop();
  Detach();
  emit stateChanged();
}

bool ServingSession::PortOpen() const { return port_ && port_->IsOpen(); }

bool ServingSession::AwaitingPort() const { return reopen_.isActive(); }

Status ServingSession::Attach(const QString& portName, qint32 baudRate) {
  Result<std::unique_ptr<QSerialPort>> opened = OpenSerialPort(portName, baudRate);
  if (!opened.ok()) return opened.status();
  port_ = std::make_unique<SerialLine>(std::move(opened).value(), DevicePath(portName),
                                       kMaxPendingOutput + kTrackBufferSize);
  server_.LineOpened(Clock::now());
  SerialLine* line = port_.get();
  connect(line, &SerialLine::readable, this, &ServingSession::OnReceived);
  connect(line, &SerialLine::sentSome, this, &ServingSession::OnSent);
  connect(line, &SerialLine::lost, this, &ServingSession::OnLost);
  // Bytes may already wait in the device.
  QMetaObject::invokeMethod(this, &ServingSession::OnReceived, Qt::QueuedConnection);
  emit stateChanged();
  return {};
}

void ServingSession::Detach() {
  if (!port_) return;
  // Answers that the line never took are reported as such.
  ReportSent(true);
  SerialLine* line = port_.release();
  line->disconnect(this);
  // Closed now, so that the device can be opened again at once; deleted
  // later, as it may be in the middle of emitting the signal that brought
  // us here.
  line->Close();
  line->deleteLater();
  // A frame awaited from this line can never come now: it gets its status 2
  // at once (sent nowhere), or the next line's first bytes would be taken
  // as the rest of it.
  server_.LineClosed(Clock::now());
  ArmDeadline();
  CheckIdle();
  emit stateChanged();
}

void ServingSession::OnLost(const QString& why) {
  Detach();
  reopen_.start();
  emit portLost(why);
  emit stateChanged();
}

void ServingSession::Retry() {
  if (!Attach(portName_, baudRate_).ok()) return;
  reopen_.stop();
  emit portServing();
  emit stateChanged();
}

bool ServingSession::TakeReceived() {
  bool took = false;
  while (port_ && port_->IsOpen()) {
    // Taken again once the line has caught up (sentSome).
    const std::size_t pending = port_->Pending();
    if (pending > kMaxPendingOutput) break;
    // A read holds no more blocks than the line has room to answer, as
    // frames; a frame being written is taken whole.
    std::size_t want = readBuffer_.size();
    if (!server_.AwaitingFrame())
      want = std::min(want, kBlockSize * (1 + (kMaxPendingOutput - pending) / kTrackBufferSize));
    const std::size_t got = port_->Read(std::span(readBuffer_).first(want));
    if (got == 0) break;
    if (!took) NoteLineActive();
    took = true;
    server_.Received(std::span(readBuffer_).first(got), Clock::now());
    ReportActivity();
  }
  return took;
}

void ServingSession::NoteLineActive() {
  if (!lineActive_.isActive()) lineActive_.start();
}

void ServingSession::OnReceived() {
  TakeReceived();
  ArmDeadline();
  CheckIdle();
}

void ServingSession::OnDeadline() {
  // What the line delivered while the program was held up came in time.
  if (port_) port_->TakeWaiting();
  if (!TakeReceived()) {
    server_.TimePassed(Clock::now());
    // A partial block dropped or a frame given up on moves the counters too.
    NoteLineActive();
  }
  ArmDeadline();
  CheckIdle();
}

void ServingSession::OnSent() {
  ReportSent(false);
  if (port_ && port_->Pending() <= kMaxPendingOutput) TakeReceived();
  ArmDeadline();
  CheckIdle();
}

void ServingSession::ReportSent(bool lineLost) {
  const std::uint64_t sent = port_ ? port_->Sent() : 0;
  const Clock::time_point now = Clock::now();
  while (owedCount_ > 0) {
    Owed& o = owed_[owedHead_];
    if (!lineLost && o.sentMark > sent) break;
    o.exchange.unsent = lineLost && o.sentMark > sent;
    if (!o.exchange.unsent) o.exchange.ended = now;
    const Exchange x = o.exchange;
    owedHead_ = (owedHead_ + 1) % owed_.size();
    --owedCount_;
    emit served(x);
  }
}

void ServingSession::ArmDeadline() {
  const std::optional<Clock::time_point> deadline = server_.NextDeadline();
  if (!deadline) {
    deadline_.stop();
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  deadline_.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
}

bool ServingSession::Busy() const {
  return server_.Busy() || (port_ && port_->Pending() > 0);
}

std::optional<int> ServingSession::frameDrive() const {
  if (!server_.AwaitingFrame()) return std::nullopt;
  return server_.AwaitedDrive();
}

void ServingSession::CheckIdle() {
  if (writesChanged_ || frameDrive() != reportedFrameDrive_) {
    writesChanged_ = false;
    reportedFrameDrive_ = frameDrive();
    emit stateChanged();
  }
  if (!deferred_.empty() && !server_.AwaitingFrame() && !deferredQueued_) {
    // From the loop, not from inside the handling of a block.
    deferredQueued_ = true;
    QMetaObject::invokeMethod(this, &ServingSession::RunDeferred, Qt::QueuedConnection);
  }
  const bool busy = Busy();
  if (wasBusy_ && !busy) {
    wasBusy_ = false;
    emit idle();
  }
  wasBusy_ = busy;
}

void ServingSession::RunBetweenExchanges(int drive, std::function<void()> request) {
  RunBetweenExchanges(drive, drive, std::move(request));
}

void ServingSession::RunBetweenExchanges(int drive, int otherDrive, std::function<void()> request) {
  const auto touches = [this](int d) { return d == kWholeSession || d == server_.AwaitedDrive(); };
  const bool touchesFrame = server_.AwaitingFrame() && (touches(drive) || touches(otherDrive));
  if (!touchesFrame && deferred_.empty()) {
    request();
    return;
  }
  deferred_.push_back(std::move(request));
  CheckIdle();
}

void ServingSession::RunDeferred() {
  deferredQueued_ = false;
  while (!deferred_.empty() && !server_.AwaitingFrame()) {
    std::function<void()> request = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    request();
  }
}

Status ServingSession::LoadImage(int d, const std::string& utf8Path, bool protect) {
  server_.DriveChanged(d);
  Status loaded = drives_.LoadImage(d, utf8Path, protect);
  if (loaded.ok()) {
    lastWrite_[static_cast<std::size_t>(d)].reset();
    emit stateChanged();
  }
  return loaded;
}

void ServingSession::UnloadImage(int d) {
  server_.DriveChanged(d);
  const bool was = drives_.DriveLoaded(d);
  drives_.UnloadImage(d);
  if (d >= 0 && d < kDriveSlots) lastWrite_[static_cast<std::size_t>(d)].reset();
  if (was) emit stateChanged();
}

Status ServingSession::SetProtected(int d, bool on) {
  const bool was = drives_.DriveProtected(d);
  Status set = drives_.SetProtected(d, on);
  if (set.ok() && was != drives_.DriveProtected(d)) emit stateChanged();
  return set;
}

void ServingSession::SwapDrives(int a, int b) {
  server_.DriveChanged(a);
  server_.DriveChanged(b);
  const bool any = drives_.DriveLoaded(a) || drives_.DriveLoaded(b);
  drives_.SwapDrives(a, b);
  // The last write belongs to the image, which has moved.
  std::swap(lastWrite_[static_cast<std::size_t>(a)], lastWrite_[static_cast<std::size_t>(b)]);
  if (any) emit stateChanged();
}

Result<std::uint16_t> ServingSession::LoadDrives(const DriveTable::DriveLoads& loads) {
  std::uint16_t changed = 0;
  for (int d = 0; d < kDriveSlots; ++d) {
    const auto& load = loads[static_cast<std::size_t>(d)];
    const bool same = load ? drives_.DriveLoaded(d) && drives_.ImagePath(d) == load->utf8Path &&
                                 (drives_.DriveProtection(d) == Protection::kUser) == load->protect
                           : !drives_.DriveLoaded(d);
    if (!same) changed = static_cast<std::uint16_t>(changed | (1u << d));
  }
  if (const Status loaded = drives_.LoadDrives(loads); !loaded.ok()) return loaded;
  for (int d = 0; d < kDriveSlots; ++d) {
    if ((changed & (1u << d)) == 0) continue;
    server_.DriveChanged(d);
    lastWrite_[static_cast<std::size_t>(d)].reset();
  }
  if (changed != 0) emit stateChanged();
  return changed;
}

void ServingSession::CloseAllImages() {
  for (int d = 0; d < kDriveSlots; ++d) server_.DriveChanged(d);
  const bool any = drives_.LoadedDriveMask() != 0;
  drives_.CloseAllImages();
  lastWrite_.fill(std::nullopt);
  if (any) emit stateChanged();
}

void ServingSession::UpdateIndicators(int drive, int headLoad, int track) {
  // Told once the blocks at hand are answered: a view on another thread is
  // woken after the board has its answer, not before.
  if (activityCount_ == pendingActivity_.size()) ReportActivity();
  pendingActivity_[activityCount_++] = DriveActivity{drive, headLoad != 0, track};
}

void ServingSession::ReportActivity() {
  for (std::size_t i = 0; i < activityCount_; ++i) emit driveActivity(pendingActivity_[i]);
  activityCount_ = 0;
}

void ServingSession::ReportTrouble() {
  for (int d = 0; d < kDriveSlots; ++d)
    while (const std::optional<DriveTable::TroubleNotice> notice = drives_.TakeTroubleNotice(d))
      emit imageTrouble(d, QString::fromStdString(notice->path), QString::fromStdString(notice->reason));
}

void ServingSession::Served(const Exchange& exchange) {
  if (exchange.answer == Exchange::Answer::kWriteStatus && exchange.drive >= 0 && exchange.drive < kDriveSlots) {
    lastWrite_[static_cast<std::size_t>(exchange.drive)] = exchange.ended;
    writesChanged_ = true;
  }
  if (exchange.answer == Exchange::Answer::kWriteStatus && exchange.status != 0 &&
      drives_.TakeDetachedNotice(exchange.drive))
    emit imageDetached(exchange.drive, QString::fromStdString(drives_.ImagePath(exchange.drive)));
  // Reported once its answer has gone to the line, in order with the others.
  if (owedCount_ == 0 && (!port_ || port_->Pending() == 0)) {
    emit served(exchange);
    return;
  }
  if (owedCount_ == owed_.size()) ReportSent(false);
  if (owedCount_ == owed_.size()) {
    // More exchanges owed than the ring holds; the oldest goes as it is.
    Owed& oldest = owed_[owedHead_];
    const Exchange x = oldest.exchange;
    owedHead_ = (owedHead_ + 1) % owed_.size();
    --owedCount_;
    emit served(x);
  }
  owed_[(owedHead_ + owedCount_) % owed_.size()] = Owed{exchange, port_->Sent() + port_->Pending()};
  ++owedCount_;
}

void ServingSession::Send(std::span<const std::uint8_t> bytes) {
  if (PortOpen()) port_->Write(bytes);
}

}  // namespace dorvane
