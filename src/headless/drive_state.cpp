/*
 * Turns the drives and disk sets into JSON and back, and keeps them in a file that a save replaces
 * by renaming a finished temporary over it. Reading parses the same bytes once for the drives and
 * once for the sets, and takes over both or neither; an unusable file is moved aside and reported
 * in the result. DriveStateSaver moves saving to its own thread: Post fills a single pending slot
 * under the mutex, and Run empties it and saves with the mutex released.
 */
#include "headless/drive_state.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvane {

namespace {

// A state is sixteen paths at most; anything much larger is not one.
constexpr qint64 kMaxStateBytes = 1024 * 1024;

QString SystemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// write may take fewer bytes than offered, so the loop goes on from done. A call interrupted by a
// signal is repeated; a return of 0 sets no errno and is reported as EIO instead of looping for
// good.
Status WriteAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Status::Failure(SystemText(put < 0 ? errno : EIO));
    done += put;
  }
  return {};
}

// On false, errno is still the one fsync set, and the callers read it for their message.
bool SyncFd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

QString DriveStateTemporary(const QString& path) { return path + QStringLiteral(".tmp"); }

namespace {

// Empty drives are left out, so an entry's place in the list says nothing and its number has to go
// with it.
QJsonArray DrivesJson(const DriveState& state) {
  QJsonArray drives;
  for (int d = 0; d < kDriveSlots; ++d)
    if (const auto& drive = state[static_cast<std::size_t>(d)])
      drives.append(QJsonObject{{QStringLiteral("drive"), d},
                                {QStringLiteral("image"), drive->image},
                                {QStringLiteral("protected"), drive->protect}});
  return drives;
}

// All or nothing: the first bad entry fails the whole list, so a caller gets no half-filled state.
Result<DriveState> ParseDrives(const QJsonArray& list) {
  DriveState state;
  for (const QJsonValue& entry : list) {
    const QJsonObject o = entry.toObject();
    const QJsonValue number = o.value(QStringLiteral("drive"));
    const QJsonValue image = o.value(QStringLiteral("image"));
    const QJsonValue protect = o.value(QStringLiteral("protected"));
    const double d = number.toDouble(-1);
    if (!entry.isObject() || !number.isDouble() || d != static_cast<int>(d) || d < 0 || d >= kDriveSlots)
      return Status::Failure("a drive entry without a drive number 0 to 15");
    if (!image.isString() || image.toString().isEmpty())
      return Status::Failure(QStringLiteral("drive %1 has no image path").arg(d).toStdString());
    // An absent "protected" is allowed and read as false below; one that is present but no
    // boolean, such as null or 1, fails.
    if (!protect.isUndefined() && !protect.isBool())
      return Status::Failure(QStringLiteral("drive %1: \"protected\" is not true or false").arg(d).toStdString());
    auto& slot = state[static_cast<std::size_t>(d)];
    // Without this check a second entry for a drive would silently replace the first.
    if (slot) return Status::Failure(QStringLiteral("drive %1 is listed twice").arg(d).toStdString());
    slot = RememberedDrive{image.toString(), protect.toBool(false)};
  }
  return state;
}

web::DiskSet SetOf(const DriveState& state) {
  web::DiskSet set;
  for (std::size_t d = 0; d < state.size(); ++d)
    if (state[d]) set[d] = DriveTable::DriveLoad{state[d]->image.toStdString(), state[d]->protect};
  return set;
}

// The reverse of SetOf; drives keep their numbers, so a set can be written by the same DrivesJson
// as the state itself.
DriveState StateOf(const web::DiskSet& set) {
  DriveState state;
  for (std::size_t d = 0; d < set.size(); ++d)
    if (set[d]) state[d] = RememberedDrive{QString::fromStdString(set[d]->utf8Path), set[d]->protect};
  return state;
}

// Both parsers start here, so a text without a "drives" list fails for the sets as well: {"sets":
// []} alone is refused.
Result<QJsonObject> StateObject(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (doc.isNull()) return Status::Failure("not JSON: " + error.errorString());
  if (!doc.isObject() || !doc.object().value(QStringLiteral("drives")).isArray())
    return Status::Failure("not an object with a \"drives\" list");
  return doc.object();
}

}  // namespace

QByteArray DriveStateJson(const DriveState& state, const web::DiskSets& sets) {
  QJsonObject o{{QStringLiteral("drives"), DrivesJson(state)}};
  // ParseDiskSets reads a missing "sets" as no sets, so leaving out an empty list loses nothing on
  // the way back.
  if (!sets.empty()) {
    QJsonArray list;
    for (const auto& [name, set] : sets)
      list.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("drives"), DrivesJson(StateOf(set))}});
    o.insert(QStringLiteral("sets"), list);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

Result<DriveState> ParseDriveState(const QByteArray& json) {
  const Result<QJsonObject> o = StateObject(json);
  if (!o.ok()) return o.status();
  return ParseDrives(o->value(QStringLiteral("drives")).toArray());
}

Result<web::DiskSets> ParseDiskSets(const QByteArray& json) {
  const Result<QJsonObject> o = StateObject(json);
  if (!o.ok()) return o.status();
  const QJsonValue list = o->value(QStringLiteral("sets"));
  web::DiskSets sets;
  if (list.isUndefined()) return sets;
  if (!list.isArray()) return Status::Failure("\"sets\" is not a list");
  for (const QJsonValue& entry : list.toArray()) {
    const QJsonValue name = entry.toObject().value(QStringLiteral("name"));
    const QJsonValue drives = entry.toObject().value(QStringLiteral("drives"));
    if (!name.isString() || !drives.isArray()) return Status::Failure("a set without a name or a \"drives\" list");
    if (const Status checked = web::CheckSetName(name.toString()); !checked.ok())
      return Status::Failure("a set's name: " + checked.error());
    Result<DriveState> state = ParseDrives(drives.toArray());
    if (!state.ok()) return Status::Failure(QStringLiteral("set %1: ").arg(name.toString()).toStdString() + state.error());
    // emplace keeps the first set of a name and reports false for the second, which fails the
    // whole parse.
    if (!sets.emplace(name.toString(), SetOf(*state)).second)
      return Status::Failure(QStringLiteral("set %1 is listed twice").arg(name.toString()).toStdString());
  }
  return sets;
}

// Nothing is also the answer when stat itself fails, for a missing file or an unreachable path, so
// it does not promise that the file can be opened.
std::optional<QString> NotAStateFile(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const char* what = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "no regular file";
  return QStringLiteral("%1 is %2, not a file to keep the drives in").arg(path, QLatin1String(what));
}

DriveStateRead ReadDriveState(const QString& path) {
  DriveStateRead read;
  QFile file(path);
  if (!file.exists()) return read;
  QString why;
  if (!file.open(QIODevice::ReadOnly)) {
    why = file.errorString();
  } else {
    // One byte more than allowed is asked for, so that an oversized file shows without being read
    // whole: 1048576 bytes pass, 1048577 do not.
    const QByteArray bytes = file.read(kMaxStateBytes + 1);
    file.close();
    if (bytes.size() > kMaxStateBytes) {
      why = QStringLiteral("larger than %1 bytes").arg(kMaxStateBytes);
    } else {
      Result<DriveState> parsed = ParseDriveState(bytes);
      Result<web::DiskSets> sets = ParseDiskSets(bytes);
      // One bad set is enough to give up the drives too, since the file as a whole is then moved
      // aside.
      if (parsed.ok() && sets.ok()) {
        read.state = std::move(parsed).value();
        read.sets = std::move(sets).value();
        return read;
      }
      why = QString::fromStdString(parsed.ok() ? sets.error() : parsed.error());
    }
  }
  // Kept for whoever wants to see what went wrong; the next save starts a
  // fresh one.
  const QString bad = path + QStringLiteral(".bad");
  // QFile::rename does not replace an existing file, so an earlier ".bad" has to go first; the
  // latest one is kept.
  QFile::remove(bad);
  if (QFile::rename(path, bad))
    read.problem = QStringLiteral("state file %1 cannot be used (%2); kept as %3, starting without it")
                       .arg(path, why, bad);
  else
    read.problem = QStringLiteral("state file %1 cannot be used (%2) nor kept as %3; starting without it")
                       .arg(path, why, bad);
  return read;
}

Status SaveDriveState(const QString& path, const DriveState& state, const web::DiskSets& sets) {
  const QByteArray bytes = DriveStateJson(state, sets);
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temporary = QFile::encodeName(DriveStateTemporary(path));
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  const auto fail = [&](const QString& what) {
    return Status::Failure(QStringLiteral("cannot save the state to %1: %2").arg(path, what).toStdString());
  };

  // O_TRUNC clears what a killed save may have left. The name is fixed, so two saves to one path
  // must not run at once; a DriveStateSaver runs its own one after another.
  const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(SystemText(errno));
  // The outcome is held rather than returned at once, so that the descriptor is closed on success
  // and failure alike.
  Status written = WriteAll(fd, bytes);
  // On stable storage before it takes the old state's name: a power cut
  // after the rename must not find the name on an empty file.
  if (written.ok() && !SyncFd(fd)) written = Status::Failure(SystemText(errno).toStdString());
  ::close(fd);
  if (!written.ok()) {
    ::unlink(temporary.constData());
    return fail(QString::fromStdString(written.error()));
  }
  if (::rename(temporary.constData(), target.constData()) != 0) {
    // Taken before unlink, which may change errno.
    const int error = errno;
    ::unlink(temporary.constData());
    return fail(SystemText(error));
  }
  // The rename itself is in the folder's entries.
  const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new state already stands under its name, so a failure means that the rename
  // may not outlast a power cut, not that the old state is still there.
  if (dir < 0) return fail(SystemText(errno));
  const bool synced = SyncFd(dir);
  // Taken before close can change it; it has a meaning just when the sync failed.
  const int error = errno;
  ::close(dir);
  if (!synced) return fail(SystemText(error));
  return {};
}

DriveStateSaver::DriveStateSaver(QString path, std::function<void(const QString&)> failed)
    : path_(std::move(path)), failed_(std::move(failed)), thread_([this] { Run(); }) {}

// Waits for a running save and for a pending one, so it can take as long as the disk does. It must
// not run on the saver's own thread, from within failed, as a thread cannot join itself.
DriveStateSaver::~DriveStateSaver() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DriveStateSaver::Post(const DriveState& state, const web::DiskSets& sets) {
  {
    std::lock_guard lock(mutex_);
    // Replaces a state not yet taken: of three posts during one save, the third alone is saved
    // next.
    pending_.emplace(state, sets);
  }
  wake_.notify_one();
}

void DriveStateSaver::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The condition is tested before sleeping, so a post made while a save ran is found although
    // its notification met no waiter.
    wake_.wait(lock, [this] { return stop_ || pending_; });
    // Stopping counts once nothing is pending: a state posted before the destructor is saved
    // first, and the next round returns here.
    if (!pending_) return;
    const auto [state, sets] = std::move(*pending_);
    // Moving the contents out leaves the optional engaged; without the reset the loop would save
    // again from a moved-from state.
    pending_.reset();
    // Released so that Post does not wait for the disk, and so that failed_ may itself call Post
    // without a deadlock.
    lock.unlock();
    if (const Status saved = SaveDriveState(path_, state, sets); !saved.ok() && failed_)
      failed_(QString::fromStdString(saved.error()));
    lock.lock();
  }
}

}  // namespace dorvane
