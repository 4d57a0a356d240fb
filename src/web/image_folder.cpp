/*
 * Maps image names to files in one folder and changes that folder so that no existing name is
 * overwritten. Names are checked as text first; Existing then follows links and tests where they
 * end, while Free looks for a name nobody holds. A NewImage is written under a hidden temporary
 * name with a lock held, and CommitAs gives it its real name once its data is on disk.
 * RemoveLeftovers clears temporary files whose lock nobody holds any more. A failed status_ from
 * the constructor stops ImageFolder's methods before they touch the disk.
 */
#include "web/image_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvane::web {

namespace {

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Follows links, so a link to a file counts as one. The size is set only when the answer is true.
bool IsRegularFile(const QString& path, qint64* size = nullptr) {
  struct stat st {};
  if (::stat(Native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<qint64>(st.st_size);
  return true;
}

// These two must match the name that NewImage::Create builds, or RemoveLeftovers would no longer
// find its files. The leading dot also makes CheckPlainName refuse such a name from a client.
constexpr char kNewImagePrefix[] = ".dorvane-new-";
constexpr int kNewImageDigits = 16;

bool IsNewImageName(const char* name) {
  const std::size_t prefix = std::strlen(kNewImagePrefix);
  if (std::strncmp(name, kNewImagePrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  if (std::strlen(digits) != kNewImageDigits) return false;
  for (const char* c = digits; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  return true;
}

// Removes one candidate if it is still what it was taken for when it is
// opened and locked. Nothing when it is not ours at all.
std::optional<Status> RemoveLeftover(int dir, const char* name) {
  // The result has three meanings: nothing for a file that is not ours, success for one removed,
  // and failure for one that had to stay. Links are not followed, so a link counts as not ours.
  struct stat named {};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return Status::Failure(SystemError(errno));
  if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return std::nullopt;
  // The name may have come to mean something else since fstatat: O_NOFOLLOW refuses a link, and
  // O_NONBLOCK keeps a pipe from holding up the open.
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::Failure(SystemError(errno));
  Status removed;
  struct stat opened {};
  // The same device and inode show that the file opened is the one whose type and owner were
  // checked.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    removed = Status::Failure("it changed while it was looked at");
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // NewImage holds this lock for as long as its file is open, so a refused lock means a live
    // upload, in this process or another.
    removed = Status::Failure(errno == EWOULDBLOCK ? QStringLiteral("an upload is still writing it")
                                                   : SystemError(errno));
  } else if (::unlinkat(dir, name, 0) != 0) {
    removed = Status::Failure(SystemError(errno));
  }
  ::close(fd);
  return removed;
}

// The names in a folder must survive a power cut too.
void SyncFolder(const QString& folder) {
  // A file's name is kept in its folder, so syncing the file alone would not secure a new, changed
  // or removed name.
  const int dir = ::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// kTaken means the new name exists and nothing was changed; kMissing, that the old one is gone.
// Other errors come back as a failure.
enum class Moved { kDone, kTaken, kMissing };

// Renames from to to unless to exists, as one step where the system has
// such a rename.
Result<Moved> MoveNoReplace(const QByteArray& from, const QByteArray& to) {
#if defined(__linux__)
  // Test and rename are one step, so no other process can create the name in between.
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
    return Moved::kDone;
  if (errno == EEXIST) return Moved::kTaken;
  if (errno == ENOENT) return Moved::kMissing;
  // These three say that the kernel or the file system lacks this rename, so the hard link below
  // is tried. Other errors are real.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Status::Failure(SystemError(errno));
#endif
  // Where there is no no-replace rename: a hard link fails just the same
  // when the name exists.
  if (::link(from.constData(), to.constData()) != 0) {
    // link refuses an existing name by itself, which keeps test and creation in one step. Until
    // the unlink, both names lead to the same file.
    if (errno == EEXIST) return Moved::kTaken;
    if (errno == ENOENT) return Moved::kMissing;
    return Status::Failure(SystemError(errno));
  }
  ::unlink(from.constData());
  return Moved::kDone;
}

Resolved Refused(Lookup lookup, QString error) { return Resolved{lookup, {}, std::move(error)}; }
Resolved Refused(Lookup lookup, const Status& why) {
  return Refused(lookup, QString::fromStdString(why.error()));
}

}  // namespace

Status CheckPlainName(const QString& name, const QString& what) {
  // The reason is added to what: "An image name" and " is needed" make the whole message.
  const auto fail = [&](const QString& why) { return Status::Failure((what + why).toStdString()); };
  if (name.isEmpty()) return fail(QStringLiteral(" is needed"));
  // Rules out "." and ".." as well as the temporary names of new images.
  if (name.startsWith(u'.')) return fail(QStringLiteral(" may not start with a dot"));
  if (name.contains(u'/') || name.contains(u'\\')) return fail(QStringLiteral(" may not hold slashes"));
  for (QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return fail(QStringLiteral(" may not hold control characters"));
  // A lone surrogate has no UTF-8 form: the file would be stored under
  // another name than the one asked for.
  for (qsizetype i = 0; i < name.size(); ++i) {
    // A proper pair is stepped over as a whole; otherwise its low half would be met alone on the
    // next round and refused.
    if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate())
      ++i;
    else if (name[i].isSurrogate())
      return fail(QStringLiteral(" must be valid Unicode: it holds a lone surrogate"));
  }
  return {};
}

Status CheckImageName(const QString& name) {
  if (name.contains(u'/') || name.contains(u'\\'))
    return Status::Failure("An image is named, not pathed: no slashes");
  if (Status plain = CheckPlainName(name, QStringLiteral("An image name")); !plain.ok()) return plain;
  // Counted in UTF-8 bytes, not characters: 128 letters of two bytes each make 256 and are
  // refused.
  if (name.toUtf8().size() > 255) return Status::Failure("An image name is at most 255 bytes");
  return {};
}

ImageFolder::ImageFolder(const QString& dir) {
  const QFileInfo info(dir);
  if (!info.exists()) {
    status_ = Status::Failure(QStringLiteral("the images folder %1 does not exist").arg(dir));
    return;
  }
  if (!info.isDir()) {
    status_ = Status::Failure(QStringLiteral("the images folder %1 is not a folder").arg(dir));
    return;
  }
  // Canonical, because Existing compares it with the canonical paths of files; a link within the
  // folder's own path would otherwise make every image seem to lie outside.
  path_ = info.canonicalFilePath();
}

std::vector<ImageEntry> ImageFolder::List() const {
  std::vector<ImageEntry> out;
  if (!status_.ok()) return out;
  const QStringList names = QDir(path_).entryList(QDir::Files | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    // Listed by the same rules as a request by name, so a link leading out of the folder or a name
    // that would be refused does not appear. A file that vanishes meanwhile is left out too.
    const Resolved r = Existing(name);
    qint64 size = 0;
    if (r.lookup == Lookup::kFound && IsRegularFile(r.path, &size))
      out.push_back(ImageEntry{name, size, r.path});
  }
  std::sort(out.begin(), out.end(), [](const ImageEntry& a, const ImageEntry& b) {
    const int c = QString::compare(a.name, b.name, Qt::CaseInsensitive);
    // Names that differ only in case are equal to the first comparison; the exact one gives them a
    // fixed order, "A" before "a".
    return c != 0 ? c < 0 : a.name < b.name;
  });
  return out;
}

Resolved ImageFolder::Existing(const QString& name) const {
  if (!status_.ok()) return Refused(Lookup::kMissing, status_);
  if (const Status plain = CheckImageName(name); !plain.ok()) return Refused(Lookup::kBadName, plain);
  // Empty when nothing is there or a link leads nowhere. The test below includes the slash, so for
  // a folder /img the path /img2/x does not count as inside.
  const QString canonical = QFileInfo(path_ + u'/' + name).canonicalFilePath();
  if (canonical.isEmpty()) return Refused(Lookup::kMissing, QStringLiteral("No image %1").arg(name));
  // A link may lead to another name in the folder, never out of it.
  if (!canonical.startsWith(path_ + u'/'))
    return Refused(Lookup::kOutside, QStringLiteral("%1 leads outside the images folder").arg(name));
  if (!IsRegularFile(canonical))
    return Refused(Lookup::kMissing, QStringLiteral("%1 is not an image file").arg(name));
  // The path is that of the link's target, not of the name asked for.
  return Resolved{Lookup::kFound, canonical, {}};
}

// The answer can be out of date as soon as it is given. MoveNoReplace has the last word, so
// callers must still expect kTaken from Rename or CommitAs.
Resolved ImageFolder::Free(const QString& name) const {
  if (!status_.ok()) return Refused(Lookup::kMissing, status_);
  if (const Status plain = CheckImageName(name); !plain.ok()) return Refused(Lookup::kBadName, plain);
  const QString full = path_ + u'/' + name;
  struct stat st {};
  // lstat, not stat: a link that leads nowhere still occupies its name.
  if (::lstat(Native(full).constData(), &st) == 0)
    return Refused(Lookup::kTaken, QStringLiteral("The name %1 is taken").arg(name));
  // Only ENOENT shows that the name is free; after another error nothing is known about it.
  if (errno != ENOENT) return Refused(Lookup::kMissing, SystemError(errno));
  return Resolved{Lookup::kFound, full, {}};
}

std::vector<Leftover> ImageFolder::RemoveLeftovers() const {
  std::vector<Leftover> out;
  if (!status_.ok()) return out;
  const int dir = ::open(Native(path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  // The listing is taken first: it is not changed while it is read.
  std::vector<QByteArray> candidates;
  // closedir closes the descriptor it was given, and dir is still needed to remove the candidates,
  // so the listing reads from a duplicate.
  const int listed = ::dup(dir);
  if (DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr) {
    while (const dirent* e = ::readdir(entries))
      if (IsNewImageName(e->d_name)) candidates.emplace_back(e->d_name);
    ::closedir(entries);
  } else if (listed >= 0) {
    ::close(listed);
  }
  for (const QByteArray& name : candidates) {
    // What is not ours is left alone and not spoken of.
    if (std::optional<Status> removed = RemoveLeftover(dir, name.constData()))
      out.push_back(Leftover{QString::fromLatin1(name), std::move(*removed)});
  }
  ::close(dir);
  return out;
}

NewImage::NewImage(QString folder, QString tempPath, int fd)
    : folder_(std::move(folder)), tempPath_(std::move(tempPath)), fd_(fd) {}

Result<std::unique_ptr<NewImage>> NewImage::Create(const QString& folder) {
  // Only a name already in use is worth another try with new random digits; other errors end the
  // loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Hidden, so that it is never listed nor named by a client.
    const QString temp = folder + QStringLiteral("/.dorvane-new-%1")
                                      .arg(QRandomGenerator::system()->generate64(), 16, 16,
                                           QLatin1Char('0'));
    // O_EXCL makes the open fail on anything that already has the name, links included, so no
    // existing file is written to.
    const int fd = ::open(Native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Held until the file is closed: a server starting on the same folder
      // meanwhile must not take it for a leftover.
      ::flock(fd, LOCK_EX | LOCK_NB);
      return std::unique_ptr<NewImage>(new NewImage(folder, temp, fd));
    }
    if (errno != EEXIST)
      return Status::Failure(QStringLiteral("Cannot write in the images folder: %1").arg(SystemError(errno)));
  }
  return Status::Failure("Cannot write in the images folder");
}

// Closing gives up the lock. Without a commit the temporary file goes as well, so dropping the
// object is how an upload is cancelled.
NewImage::~NewImage() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(Native(tempPath_).constData());
}

Status NewImage::Write(const char* data, qint64 size) {
  // The first failure is kept and returned by every later call without writing again, so no bytes
  // can land after a gap.
  while (writeFailure_.ok() && size > 0) {
    const ssize_t n = ::write(fd_, data, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeFailure_ = Status::Failure(n < 0 ? SystemError(errno) : QStringLiteral("The disk took no bytes"));
      break;
    }
    // The system may take less than it was offered: if 60 of 100 bytes are taken, the next round
    // offers the other 40.
    data += n;
    size -= n;
    written_ += n;
  }
  return writeFailure_;
}

// Writes a block of one value in pieces through Write: 150000 bytes go as 65536, 65536 and 18928.
// A size of zero or less writes nothing and succeeds.
Status NewImage::Fill(std::uint8_t value, qint64 size) {
  std::array<char, 64 * 1024> chunk;
  chunk.fill(static_cast<char>(value));
  while (size > 0) {
    const qint64 n = std::min<qint64>(size, static_cast<qint64>(chunk.size()));
    if (Status written = Write(chunk.data(), n); !written.ok()) return written;
    size -= n;
  }
  return {};
}

// To be called once all writes have succeeded, with a name that has been checked, since it is
// joined to the folder as it stands.
Result<NewImage::Commit> NewImage::CommitAs(const QString& name) {
  // The data must reach the disk before the name does, or a power cut could leave the final name
  // on an incomplete image.
  if (::fsync(fd_) != 0) return Status::Failure(SystemError(errno));
  const Result<Moved> moved = MoveNoReplace(Native(tempPath_), Native(folder_ + u'/' + name));
  if (!moved.ok()) return moved.status();
  // Nothing has changed and the temporary file is still there, so the caller may try another name
  // or drop the object.
  if (*moved == Moved::kTaken) return Commit::kTaken;
  if (*moved == Moved::kMissing) return Status::Failure("the new image vanished before it was named");
  // From here on the destructor must not unlink the temporary name, which no longer belongs to
  // this object.
  committed_ = true;
  SyncFolder(folder_);
  return Commit::kDone;
}

// Both must be plain names checked before the call. An existing target is left untouched and
// reported as kTaken, even if it appeared after Free was asked.
Result<ImageFolder::Renamed> ImageFolder::Rename(const QString& from, const QString& to) const {
  if (!status_.ok()) return status_;
  const Result<Moved> moved = MoveNoReplace(Native(path_ + u'/' + from), Native(path_ + u'/' + to));
  if (!moved.ok()) return moved.status();
  switch (*moved) {
    case Moved::kDone:
      SyncFolder(path_);
      return Renamed::kDone;
    case Moved::kTaken:
      return Renamed::kTaken;
    case Moved::kMissing:
      return Renamed::kMissing;
  }
  return Renamed::kMissing;
}

// True when the name was removed, false when it was not there; other errors are failures. For a
// link, the link goes and its target stays. The name must have been checked before.
Result<bool> ImageFolder::Remove(const QString& name) const {
  if (!status_.ok()) return status_;
  if (::unlink(Native(path_ + u'/' + name).constData()) != 0) {
    if (errno == ENOENT) return false;
    return Status::Failure(SystemError(errno));
  }
  SyncFolder(path_);
  return true;
}

}  // namespace dorvane::web
