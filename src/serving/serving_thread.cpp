/*
 * Runs a ServingSession on a thread of its own and offers its owner both blocking calls and queued
 * requests. Work enters by being posted to context_, an object living on that thread; changes to
 * drives or port then pass through RunBetweenExchanges and may wait there for an awaited frame.
 * State comes back as numbered snapshots, taken on the serving thread and applied on the owner's,
 * so views read a copy and never the session itself. The blocking calls must not be made from the
 * serving thread, which would wait for itself.
 */
#include "serving/serving_thread.h"

#include <QMetaMethod>
#include <QSemaphore>

namespace dorvane {

// Runs on whichever thread makes the connection, while the serving thread reads the flag.
void ServingThread::connectNotify(const QMetaMethod& signal) {
  if (signal == QMetaMethod::fromSignal(&ServingThread::served)) wantServed_ = true;
}

void ServingThread::disconnectNotify(const QMetaMethod& signal) {
  // Other receivers may still be connected, so the flag is asked afresh instead of cleared.
  if (signal == QMetaMethod::fromSignal(&ServingThread::served))
    wantServed_ = isSignalConnected(QMetaMethod::fromSignal(&ServingThread::served));
}

// An empty path stands for an empty slot, as Snapshot fills it. Images in slots 0 and 2 give 1 | 4
// = 5.
std::uint16_t DriveView::LoadedDriveMask() const {
  std::uint16_t mask = 0;
  for (std::size_t d = 0; d < paths_.size(); ++d)
    if (!paths_[d].empty()) mask |= static_cast<std::uint16_t>(1u << d);
  return mask;
}

ServingThread::ServingThread(QObject* parent) : QObject(parent) {
  thread_.setObjectName(QStringLiteral("serving"));
  thread_.start(QThread::TimeCriticalPriority);
  // Created without a parent, since Qt refuses to move an object that has one to another thread.
  context_ = new QObject;
  context_->moveToThread(&thread_);
  // The session is built on the serving thread so that its timers and port belong to that thread's
  // event loop. Blocking here means session_ exists and its signals are connected before the first
  // call can come.
  QMetaObject::invokeMethod(context_, [this] {
    session_ = std::make_unique<ServingSession>();
    ServingSession* s = session_.get();
    // Queued by the thread they cross; in order.
    connect(s, &ServingSession::driveActivity, this, &ServingThread::driveActivity);
    // Every exchange would cost a wake-up of this thread: only while someone
    // listens (a trace).
    connect(s, &ServingSession::served, context_, [this](const Exchange& x) {
      if (!wantServed_.load(std::memory_order_relaxed)) return;
      QMetaObject::invokeMethod(this, [this, x] { emit served(x); }, Qt::QueuedConnection);
    });
    // portFailed comes only of OpenPort, which reports it itself.
    connect(s, &ServingSession::portLost, this, &ServingThread::portLost);
    connect(s, &ServingSession::portServing, this, &ServingThread::portServing);
    connect(s, &ServingSession::imageDetached, this, &ServingThread::imageDetached);
    connect(s, &ServingSession::imageTrouble, this, &ServingThread::imageTrouble);
    connect(s, &ServingSession::idle, this, &ServingThread::idle);
    connect(s, &ServingSession::lineActive, this, &ServingThread::lineActive);
    // The snapshot is taken in the capture, still on the serving thread; just the finished copy
    // crosses over to Apply.
    connect(s, &ServingSession::stateChanged, context_, [this] {
      QMetaObject::invokeMethod(this, [this, state = Snapshot()]() mutable { Apply(std::move(state)); },
                                Qt::QueuedConnection);
    });
  }, Qt::BlockingQueuedConnection);
}

ServingThread::~ServingThread() {
  Call(ServingSession::kWholeSession, [](ServingSession& s) {
    s.CloseAllImages();
    s.ClosePort();
  });
  // The session must be destroyed on its own thread and while the loop still runs: after quit,
  // this blocking call would never be answered.
  QMetaObject::invokeMethod(context_, [this] { session_.reset(); }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  delete context_;
}

// RunBetweenExchanges may put f off until a frame is in, so the posted call can return before f
// has run. The semaphore therefore marks the end of f itself, and the captures by reference hold
// because the caller stays blocked until then.
void ServingThread::Call(int drive, std::function<void(ServingSession&)> f) {
  QSemaphore done;
  SessionState after;
  QMetaObject::invokeMethod(context_, [&] {
    session_->RunBetweenExchanges(drive, [&] {
      f(*session_);
      after = Snapshot();
      // Released last: the caller may then return, taking f and after with it.
      done.release();
    });
  }, Qt::QueuedConnection);
  done.acquire();
  Apply(std::move(after));
}

// Does not wait for an awaited frame, so f should read, or set a plain option, but not change a
// drive or the port.
void ServingThread::Ask(std::function<void(ServingSession&)> f) const {
  QMetaObject::invokeMethod(context_, [&] { f(*session_); }, Qt::BlockingQueuedConnection);
}

// Must run on the serving thread, which alone touches seq_ and the session here; the numbers thus
// follow the order in which states were taken.
SessionState ServingThread::Snapshot() {
  SessionState s;
  s.seq = ++seq_;
  s.portName = session_->portName();
  s.baudRate = session_->baudRate();
  s.portOpen = session_->PortOpen();
  s.awaitingPort = session_->AwaitingPort();
  const DriveTable& drives = session_->drives();
  for (int d = 0; d < kDriveSlots; ++d) {
    const auto slot = static_cast<std::size_t>(d);
    s.drives.paths_[slot] = drives.DriveLoaded(d) ? drives.ImagePath(d) : std::string();
    s.drives.maxTrack_[slot] = drives.driveMaxTrack(d);
    s.drives.lastWrite_[slot] = session_->lastWrite(d);
    s.drives.protection_[slot] = drives.DriveProtection(d);
  }
  s.drives.frameDrive_ = session_->frameDrive();
  return s;
}

// If a load inside Call queues state 7 and Call then brings back state 8, 8 is applied first and 7
// is dropped on arrival.
void ServingThread::Apply(SessionState state) {
  // A state queued before a request that has since returned is older than
  // the one that request brought.
  if (state.seq <= state_.seq) return;
  state_ = std::move(state);
  emit stateChanged();
}

Status ServingThread::OpenPort(const QString& portName, qint32 baudRate, bool reportFailure) {
  Status opened;
  Call(ServingSession::kWholeSession,
       [&](ServingSession& s) { opened = s.OpenPort(portName, baudRate, false); });
  // From here, as the session would: before this returns, for its
  // receivers to queue.
  if (!opened.ok() && reportFailure) emit portFailed(QString::fromStdString(opened.error()));
  return opened;
}

void ServingThread::ClosePort() {
  Call(ServingSession::kWholeSession, [](ServingSession& s) { s.ClosePort(); });
}

Status ServingThread::LoadImage(int d, const std::string& utf8Path, bool protect) {
  Status loaded;
  Call(d, [&](ServingSession& s) { loaded = s.LoadImage(d, utf8Path, protect); });
  return loaded;
}

Status ServingThread::SetProtected(int d, bool on) {
  Status set;
  Call(d, [&](ServingSession& s) { set = s.SetProtected(d, on); });
  return set;
}

void ServingThread::UnloadImage(int d) {
  Call(d, [d](ServingSession& s) { s.UnloadImage(d); });
}

void ServingThread::CloseAllImages() {
  Call(ServingSession::kWholeSession, [](ServingSession& s) { s.CloseAllImages(); });
}

void ServingThread::setRetryWhileAbsent(bool retry) {
  Ask([retry](ServingSession& s) { s.setRetryWhileAbsent(retry); });
}

void ServingThread::Request(int drive, std::function<void(ServingSession&)> change, std::function<void()> done) {
  Request(drive, drive, std::move(change), std::move(done));
}

// Returns at once, so both functions must own what they capture. change runs on the serving
// thread; done runs on this object's thread after the new state is applied, and so already sees
// it.
void ServingThread::Request(int drive, int otherDrive, std::function<void(ServingSession&)> change,
                            std::function<void()> done) {
  QMetaObject::invokeMethod(context_, [this, drive, otherDrive, change = std::move(change),
                                       done = std::move(done)]() mutable {
    session_->RunBetweenExchanges(drive, otherDrive, [this, change = std::move(change), done = std::move(done)]() mutable {
      change(*session_);
      QMetaObject::invokeMethod(
          this,
          [this, state = Snapshot(), done = std::move(done)]() mutable {
            Apply(std::move(state));
            done();
          },
          Qt::QueuedConnection);
    });
  }, Qt::QueuedConnection);
}

void ServingThread::RequestLoadIntoEmpty(int d, const std::string& utf8Path,
                                         std::function<void(LoadOutcome)> done) {
  // Shared because change and done are separate functions, run on different threads one after the
  // other.
  auto outcome = std::make_shared<LoadOutcome>();
  Request(
      d, [d, utf8Path, outcome](ServingSession& s) {
        // Checked in the same step as the load, so no other request can fill the drive in between;
        // the owner's copy of the state might be out of date.
        outcome->driveHeldAnImage = s.drives().DriveLoaded(d);
        if (!outcome->driveHeldAnImage) outcome->loaded = s.LoadImage(d, utf8Path);
      },
      [outcome, done = std::move(done)] { done(std::move(*outcome)); });
}

void ServingThread::RequestUnloadIfLoaded(int d, std::function<void(bool)> done) {
  auto held = std::make_shared<bool>(false);
  Request(
      d, [d, held](ServingSession& s) {
        *held = s.drives().DriveLoaded(d);
        if (*held) s.UnloadImage(d);
      },
      [held, done = std::move(done)] { done(*held); });
}

LineReport ServingThread::LineOf(const ServingSession& s) {
  LineReport r;
  r.portName = s.portName();
  r.baudRate = s.baudRate();
  r.portOpen = s.PortOpen();
  r.counters = s.lineCounters();
  // While the port is closed sinceOpen stays zero, though the counters are still copied.
  if (r.portOpen) r.sinceOpen = Clock::now() - r.counters.opened;
  return r;
}

LineReport ServingThread::Line() const {
  LineReport report;
  Ask([&](ServingSession& s) { report = LineOf(s); });
  return report;
}

// Goes round RunBetweenExchanges, so a report arrives even while a frame is awaited.
void ServingThread::RequestLine(std::function<void(LineReport)> done) {
  QMetaObject::invokeMethod(context_, [this, done = std::move(done)]() mutable {
    QMetaObject::invokeMethod(
        this, [report = LineOf(*session_), done = std::move(done)]() mutable { done(std::move(report)); },
        Qt::QueuedConnection);
  }, Qt::QueuedConnection);
}

// The empty change queues behind requests already held and any awaited frame, so done sees the
// drives as those left them.
void ServingThread::RequestCurrentDrives(std::function<void(const DriveView&)> done) {
  Request(ServingSession::kWholeSession, [](ServingSession&) {},
          [this, done = std::move(done)] { done(drives()); });
}

void ServingThread::RequestSetProtected(int d, bool on, std::function<void(Status)> done) {
  auto set = std::make_shared<Status>();
  Request(
      d, [d, on, set](ServingSession& s) { *set = s.SetProtected(d, on); },
      [set, done = std::move(done)] { done(std::move(*set)); });
}

// Naming both drives holds the swap back while a frame is awaited for either.
void ServingThread::RequestSwapDrives(int a, int b, std::function<void()> done) {
  Request(
      a, b, [a, b](ServingSession& s) { s.SwapDrives(a, b); }, std::move(done));
}

void ServingThread::RequestLoadDrives(const DriveTable::DriveLoads& loads,
                                      std::function<void(Result<std::uint16_t>)> done) {
  // Empty until change fills it; done runs only after that, so its double dereference finds a
  // result.
  auto outcome = std::make_shared<std::optional<Result<std::uint16_t>>>();
  Request(
      ServingSession::kWholeSession, [loads, outcome](ServingSession& s) { *outcome = s.LoadDrives(loads); },
      [outcome, done = std::move(done)] { done(std::move(**outcome)); });
}

// True of the moment it was asked; the session may have moved on by the time this returns.
bool ServingThread::Busy() const {
  bool busy = false;
  Ask([&](ServingSession& s) { busy = s.Busy(); });
  return busy;
}

}  // namespace dorvane
