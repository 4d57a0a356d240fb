/*
 * Runs the serving of disk images over a serial port from the command line, from loading the
 * drives to the last log line. Start loads the images, opens the web page and the port, and
 * connects the session's signals to handlers that mostly turn them into log lines; from then on
 * the event loop drives everything. A stop signal leads to Finish, either at once or when the
 * session goes idle or a timer runs out. The flags stopping_ and finished_ tell the other handlers
 * that closing drives are not news. Drive state and disk sets are kept here as last saved, and are
 * posted together.
 */
#include "headless/headless_server.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <csignal>
#include <unistd.h>

#include "drive_service/image_file.h"
#include "serial_port/adapter_info.h"
#include "serial_port/qt_serial_port.h"
#include "headless/trace_line.h"

namespace dorvane {

namespace {

// Lines wait for a reader that falls behind; neither output holds up the
// serving. A log line may hold paths, so its slots are longer.
constexpr std::size_t kLogSlotSize = 256;
// A line takes as many slots as it needs: 299 bytes and the newline make 300, so two slots of 256.
// When too few slots are free the new line is dropped and counted, and the count is reported
// later.
constexpr std::size_t kLogSlots = 64;
constexpr std::size_t kTraceSlots = 1024;

QString SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
#if defined(SIGHUP)
    case SIGHUP: return QStringLiteral("SIGHUP");
#endif
    default: return QStringLiteral("signal %1").arg(signal);
  }
}

// A track length is the board's choice, per request; the largest one the
// server takes is the honest measure of what an image holds.
QString ImageSize(qint64 bytes) {
  // Whole tracks are rounded down and the rest is told apart, so an image of two tracks and 5
  // bytes reads as 2 tracks "and 5 bytes more".
  const qint64 track = static_cast<qint64>(kMaxTrackLength);
  QString text = QStringLiteral("%1 bytes, %2 tracks of %3 bytes").arg(bytes).arg(bytes / track).arg(track);
  if (bytes % track != 0) text += QStringLiteral(" and %1 bytes more").arg(bytes % track);
  return text;
}

// A block device's size comes only from the open device, not its file
// entry.
qint64 ImageBytes(const QString& path) {
  // The image is opened just for this question and closed again on return. If it cannot be opened,
  // the size falls back to the file entry's, which Qt gives as 0 for a file that does not exist.
  const Result<std::unique_ptr<ImageFile>> file = ImageFile::OpenForReading(path.toStdString());
  return file.ok() ? (*file)->SizeAtOpen() : QFileInfo(path).size();
}

// The exchange's start is a time on Clock, which cannot be printed as a date, so its age is taken
// off the wall clock's present: a block begun 30 ms ago gets the time of now less 30 ms.
void WriteTrace(OutputLines& trace, const Exchange& exchange) {
  // The block's first byte, on the wall clock: the trace is read beside
  // other logs.
  const auto firstByte = std::chrono::system_clock::now() -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - exchange.began);
  std::array<char, kTraceLineSize> line;
  // The buffer lives on the stack; that is enough because Post copies the bytes into its ring
  // before it returns.
  const std::size_t length = FormatTraceLine(exchange, firstByte, line);
  trace.Post({line.data(), length});
}

}  // namespace

QString EscapedLogLine(const QString& line) {
  QString out;
  out.reserve(line.size());
  for (const QChar c : line) {
    const char16_t u = c.unicode();
    // Besides the C0 and C1 controls and DEL, the Unicode line and paragraph separators are
    // escaped, since some readers break lines at them. The test is per UTF-16 unit; surrogate
    // halves lie outside these ranges, so characters beyond the basic plane pass whole.
    if (u >= 0x20 && (u < 0x7F || u > 0x9F) && u != 0x2028 && u != 0x2029) {
      out += c;
      continue;
    }
    switch (u) {
      case u'\n': out += QStringLiteral("\\n"); break;
      case u'\r': out += QStringLiteral("\\r"); break;
      case u'\t': out += QStringLiteral("\\t"); break;
      default:
        // Of the units that get this far, just 0x2028 and 0x2029 are above 0xFF and need four
        // digits; 0x1B becomes \x1b and 0x85 becomes \x85.
        out += u > 0xFF ? QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'))
                        : QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
    }
  }
  return out;
}

HeadlessServer::HeadlessServer(ServeOptions options, QObject* parent)
    : QObject(parent), log_(STDERR_FILENO, "log line", kLogSlotSize, kLogSlots), options_(std::move(options)) {
  // Reads the member, not the parameter, which has been moved from by now. Without tracing the
  // optional stays empty and no second writer thread is started.
  if (options_.trace) trace_.emplace(STDOUT_FILENO, "trace line", kTraceLineSize, kTraceSlots);
  stopBound_.setSingleShot(true);
  stopBound_.setInterval(kStopBoundMs);
  connect(&stopBound_, &QTimer::timeout, this, [this] {
    Log(QStringLiteral("the exchange in progress has not ended after %1 s; stopping anyway")
            .arg(kStopBoundMs / 1000));
    Finish();
  });
  // Single shot: CheckLine arms it again for as long as the port is open, silent and short of the
  // hint's time.
  silenceCheck_.setSingleShot(true);
  connect(&silenceCheck_, &QTimer::timeout, this, &HeadlessServer::CheckLine);
  // Looked at when the line has moved: an idle line wakes nobody.
  connect(&session_, &ServingThread::lineActive, this, &HeadlessServer::CheckLine);
  connect(&stopSignals_, &StopSignals::stopRequested, this, &HeadlessServer::OnStopRequested);
  // Queued: the images and the port are closed outside the session's own
  // handling of a block.
  connect(&session_, &ServingThread::idle, this, [this] {
    // The session also goes idle in normal serving, so this counts only once a stop has been asked
    // for. A queued call that arrives after the timer has already finished the run is harmless, as
    // Finish does its work once.
    if (stopping_) Finish();
  }, Qt::QueuedConnection);
}

bool HeadlessServer::LoadDrives() {
  DriveState remembered;
  if (!options_.stateFile.isEmpty()) {
    DriveStateRead read = ReadDriveState(options_.stateFile);
    // A problem with the state file is logged but does not end the start; whatever state and sets
    // came with it are used.
    if (read.problem) Log(QStringLiteral("dorvane-serve: ") + *read.problem);
    remembered = std::move(read.state);
    savedSets_ = std::move(read.sets);
  }
  for (int d = 0; d < kDriveSlots; ++d) {
    const auto slot = static_cast<std::size_t>(d);
    const QString& named = options_.drives[slot];
    const std::optional<RememberedDrive>& kept = remembered[slot];
    const std::optional<bool>& protect = options_.protect[slot];
    if (!named.isEmpty()) {
      // The options win; a protection set from the page stays with its disk.
      const bool keptProtection = kept && kept->image == named && kept->protect;
      // The protect option has three cases: given as true or false it decides, absent it leaves
      // the choice to the remembered state. If A was remembered as protected, naming A again keeps
      // it protected, while naming B loads it unprotected.
      if (const Status loaded = session_.LoadImage(d, named.toStdString(), protect.value_or(keptProtection));
          !loaded.ok()) {
        Log(QStringLiteral("dorvane-serve: drive %1: %2").arg(d).arg(QString::fromStdString(loaded.error())));
        return false;
      }
    } else if (kept) {
      // A remembered disk that has gone is no reason not to serve the others.
      if (const Status loaded = session_.LoadImage(d, kept->image.toStdString(), protect.value_or(kept->protect));
          !loaded.ok())
        Log(QStringLiteral("drive %1: the remembered image cannot be loaded, so the drive is empty: %2")
                .arg(d)
                .arg(QString::fromStdString(loaded.error())));
    } else if (protect.value_or(false)) {
      Log(QStringLiteral("drive %1: no image to write-protect").arg(d));
    }
  }
  // Keeps what the state file said, not what was loaded, so that the first OnDrivesChanged in
  // Start finds the difference and saves it.
  savedState_ = remembered;
  return true;
}

// An empty drive stays without a value. Only the user's own protection is recorded: a disk
// protected by its file is stored as unprotected, so it comes back writable once the file permits
// it.
DriveState HeadlessServer::CurrentDriveState() const {
  DriveState state;
  const DriveView& drives = session_.drives();
  for (int d = 0; d < kDriveSlots; ++d)
    if (drives.DriveLoaded(d))
      state[static_cast<std::size_t>(d)] =
          RememberedDrive{QString::fromStdString(drives.ImagePath(d)), drives.DriveProtection(d) == Protection::kUser};
  return state;
}

void HeadlessServer::LogFileProtection(int drive) const {
  Log(QStringLiteral("drive %1: %2 may not be written by dorvane-serve, so it is loaded write-protected")
          .arg(drive)
          .arg(QString::fromStdString(session_.drives().ImagePath(drive))));
}

void HeadlessServer::OnDrivesChanged() {
  // The closing at a stop is no change to remember.
  if (stopping_ || finished_) return;
  const DriveView& drives = session_.drives();
  std::set<std::string> fileProtected;
  for (int d = 0; d < kDriveSlots; ++d) {
    if (drives.DriveProtection(d) != Protection::kFile) continue;
    // The first test tells an image loaded in two drives once, the second keeps quiet about one
    // already told. The set is then replaced, so an image seen to be gone from the drives is told
    // again when it returns.
    if (fileProtected.insert(drives.ImagePath(d)).second && !fileProtected_.contains(drives.ImagePath(d)))
      LogFileProtection(d);
  }
  fileProtected_ = std::move(fileProtected);
  if (!stateSaver_) return;
  DriveState now = CurrentDriveState();
  // The session's signal may come for changes that leave images and user protection alike; those
  // cause no save.
  if (now == savedState_) return;
  savedState_ = std::move(now);
  stateSaver_->Post(savedState_, savedSets_);
}

// The order matters: LoadDrives reads the disk sets that StartWeb hands on, and LogStart reports
// the web page's address, so it follows both. The port is opened last. An absent port does not
// fail the start, so the result of OpenPort is not looked at.
int HeadlessServer::Start() {
  // Absent, a port is waited for; what can never be one is refused at once.
  if (const std::optional<QString> notSerial = NotASerialPort(options_.port)) {
    Log(QStringLiteral("dorvane-serve: --port: ") + *notSerial);
    return kExitUsage;
  }
  if (!options_.stateFile.isEmpty())
    if (const std::optional<QString> notState = NotAStateFile(options_.stateFile)) {
      Log(QStringLiteral("dorvane-serve: --state: ") + *notState);
      return kExitUsage;
    }
  if (!LoadDrives()) return kExitImage;
  if (const Status started = StartWeb(); !started.ok()) {
    Log(QStringLiteral("dorvane-serve: ") + QString::fromStdString(started.error()));
    return kExitUsage;
  }
  LogStart();
  // LogStart has just told of these images, so they are entered as known; otherwise the next
  // change would log them a second time.
  for (int d = 0; d < kDriveSlots; ++d)
    if (session_.drives().DriveProtection(d) == Protection::kFile) fileProtected_.insert(session_.drives().ImagePath(d));
  connect(&session_, &ServingThread::stateChanged, this, &HeadlessServer::OnDrivesChanged);
  if (!options_.stateFile.isEmpty()) {
    stateSaver_ = std::make_unique<DriveStateSaver>(options_.stateFile, [this](const QString& why) { Log(why); });
    // What the options changed of the remembered state is remembered too.
    OnDrivesChanged();
  }

  // Connected before OpenPort below, so that the outcome of the first attempt reaches the log.
  connect(&session_, &ServingThread::portFailed, this, &HeadlessServer::OnPortFailed);
  connect(&session_, &ServingThread::portLost, this, &HeadlessServer::OnPortLost);
  connect(&session_, &ServingThread::portServing, this, &HeadlessServer::OnPortServing);
  connect(&session_, &ServingThread::imageDetached, this, &HeadlessServer::OnImageDetached);
  connect(&session_, &ServingThread::imageTrouble, this, &HeadlessServer::OnImageTrouble);
  // Untraced, a block costs nothing here: the signal has no receiver.
  if (options_.trace)
    connect(&session_, &ServingThread::served, this, [this](const Exchange& exchange) { WriteTrace(*trace_, exchange); });

  // A service may start before its USB adapter has enumerated.
  session_.setRetryWhileAbsent(true);
  (void)session_.OpenPort(options_.port, options_.baudRate, true);
  return kExitStopped;
}

Status HeadlessServer::StartWeb() {
  if (!options_.listen) return {};
  web::WebOptions web;
  web.imagesDir = options_.imagesDir;
  web.listen = *options_.listen;
  if (!options_.tokenFile.isEmpty()) {
    Result<QByteArray> token = web::ReadTokenFile(options_.tokenFile);
    if (!token.ok()) return token.status();
    web.token = std::move(token).value();
  }
  if (!options_.stateFile.isEmpty()) {
    // Sets are passed on, and their changes followed, only with a state file to keep them in.
    web.sets = savedSets_;
    web.setsChanged = [this](const web::DiskSets& sets) {
      // Stored even when nothing can be posted yet: the web server starts before stateSaver_
      // exists, and any later post carries the sets from here.
      savedSets_ = sets;
      if (stateSaver_ && !stopping_ && !finished_) stateSaver_->Post(savedState_, savedSets_);
    };
  }
  web_ = std::make_unique<web::WebServer>(session_, web);
  if (const Status started = web_->start(); !started.ok()) {
    // A null web_ stands for "no page" elsewhere, so a server that failed to start is not kept.
    web_.reset();
    return Status::Failure("web page: " + started.error());
  }
  return {};
}

// Escaping comes first, so a newline inside the text is already two visible characters when Post
// adds the one that ends the line.
void HeadlessServer::Log(const QString& line) const {
  const QByteArray text = EscapedLogLine(line).toUtf8();
  log_.Post({text.constData(), static_cast<std::size_t>(text.size())});
}

void HeadlessServer::LogStart() const {
  Log(QStringLiteral("dorvane-serve " DORVANE_VERSION));
  const QString device = DevicePath(options_.port);
  Log(device == options_.port ? QStringLiteral("port %1").arg(options_.port)
                              : QStringLiteral("port %1 (%2)").arg(options_.port, device));
  Log(QStringLiteral("rate %1 baud").arg(options_.baudRate));
  bool any = false;
  const DriveView& drives = session_.drives();
  for (int d = 0; d < kDriveSlots; ++d) {
    if (!drives.DriveLoaded(d)) continue;
    any = true;
    const QString path = QString::fromStdString(drives.ImagePath(d));
    // The path and the texts after it go into one arg call, which fills all places at once.
    // Chained calls would take a "%3" inside a path for a place to fill.
    Log(QStringLiteral("drive %1: %2, %3%4")
            .arg(d)
            .arg(path, ImageSize(ImageBytes(path)),
                 drives.DriveProtection(d) == Protection::kUser ? QStringLiteral(", write-protected") : QString()));
    if (drives.DriveProtection(d) == Protection::kFile) LogFileProtection(d);
  }
  if (!any) Log(QStringLiteral("no drive loaded"));
  if (!options_.stateFile.isEmpty()) Log(QStringLiteral("drives remembered in %1").arg(options_.stateFile));
  if (options_.trace) Log(QStringLiteral("tracing every block on stdout"));
  if (web_) {
    for (const web::Leftover& left : web_->leftovers())
      Log(left.removed.ok()
              ? QStringLiteral("removed %1 from the images folder, left by an upload that did not finish")
                    .arg(left.name)
              : QStringLiteral("left %1 in the images folder: %2")
                    .arg(left.name, QString::fromStdString(left.removed.error())));
    Log(QStringLiteral("web page on %1 for the images in %2, %3")
            .arg(web_->url(), options_.imagesDir,
                 options_.tokenFile.isEmpty() ? QStringLiteral("no token (loopback names only)")
                                              : QStringLiteral("with the token from ") + options_.tokenFile));
  }
}

void HeadlessServer::OnPortFailed(const QString& error) {
  Log(QStringLiteral("waiting for %1 (%2); trying again every second").arg(options_.port, error));
}

void HeadlessServer::OnPortLost(const QString& error) {
  Log(QStringLiteral("lost %1 (%2)").arg(options_.port, error));
  Log(QStringLiteral("waiting for %1; trying again every second").arg(options_.port));
}

void HeadlessServer::OnPortServing() {
  Log(QStringLiteral("adapter: ") + AdapterText(DescribeAdapter(options_.port)));
  // The rate is made a string so that both values fit in one arg call, as in the drive lines.
  Log(QStringLiteral("serving %1 at %2 baud").arg(options_.port, QString::number(options_.baudRate)));
  // A line opened afresh has counters, and so hints, of its own.
  hintsLogged_.clear();
  CheckLine();
}

void HeadlessServer::CheckLine() {
  session_.RequestLine([this](const LineReport& report) {
    // The report comes through a callback, which may run after the stop; nothing is to be logged
    // or timed then.
    if (finished_) return;
    // With no byte received yet, the timer is set for the rest of the silence. Rounding up keeps
    // the check from coming too early: with 1500.2 ms left it waits 1501 ms. Starting a running
    // timer just sets it anew.
    if (report.portOpen && report.counters.bytesIn == 0 && report.sinceOpen < kSilenceHintAfter)
      silenceCheck_.start(static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(kSilenceHintAfter - report.sinceOpen).count()));
    for (const LineHint& hint : LineHints(report))
      if (hintsLogged_.insert(hint.kind).second) Log(QStringLiteral("hint: ") + QString::fromStdString(hint.text));
  });
}

void HeadlessServer::OnImageDetached(int drive, const QString& path) {
  Log(QStringLiteral("drive %1: writes refused: %2 was renamed or deleted since it was loaded; "
                     "load it again (unload and load the drive, or restart dorvane-serve)")
          .arg(drive)
          .arg(path));
}

void HeadlessServer::OnImageTrouble(int drive, const QString& path, const QString& reason) {
  Log(QStringLiteral("drive %1: %2: %3").arg(drive).arg(path, reason));
}

void HeadlessServer::OnStopRequested(int signal) {
  // No disk changes once a stop is asked for.
  web_.reset();
  if (stopping_) {
    Log(QStringLiteral("%1 again: stopping now").arg(SignalName(signal)));
    Finish();
    return;
  }
  // Set before the session is asked whether it is busy, so that an idle signal handled from here
  // on leads to Finish.
  stopping_ = true;
  if (!session_.Busy()) {
    Log(QStringLiteral("%1: stopping").arg(SignalName(signal)));
    Finish();
    return;
  }
  Log(QStringLiteral("%1: stopping after the exchange in progress").arg(SignalName(signal)));
  // From here the idle signal, this timer or a second stop signal ends the run, whichever comes
  // first.
  stopBound_.start();
}

void HeadlessServer::Finish() {
  if (finished_) return;
  // Set before anything is closed, so that signals raised by the closing find it and the emptied
  // drives are not saved as the new state.
  finished_ = true;
  stopBound_.stop();
  silenceCheck_.stop();
  // The web server uses the session, so it goes before the images and the port are closed.
  web_.reset();
  // Written tracks are synced as the images close.
  session_.CloseAllImages();
  session_.ClosePort();
  Log(QString::fromStdString(LineSummary(session_.Line().counters)));
  Log(QStringLiteral("images and port closed; stopped"));
  // This only asks the event loop to end. The lines just logged may still be waiting; they are
  // written out when log_ is destroyed, within its time bound.
  QCoreApplication::exit(kExitStopped);
}

}  // namespace dorvane
