// The images folder: images are named, never pathed. A name is one plain file
// name; what it resolves to must stay inside the folder; a new image is
// written under a hidden temporary name and then linked into place only if
// its name is still free, so no image is ever half-written or replaced.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "drive_service/outcome.h"

namespace dorvane::web {

// Uploads and blank images are at most this large.
inline constexpr qint64 kMaxImageBytes = 64 * 1024 * 1024;

// Whether a name is a plain image name; if not, why ("..", a slash, a
// leading dot, a control character, a lone surrogate, over 255 bytes).
[[nodiscard]] Status CheckImageName(const QString& name);
// The checks every name a client gives shares: not empty, no leading dot,
// no slashes or control characters, valid Unicode. what begins the reason
// ("An image name").
[[nodiscard]] Status CheckPlainName(const QString& name, const QString& what);

enum class Lookup {
  kFound,
  kBadName,   // not a plain name
  kMissing,   // nothing of that name, or not a regular file
  kOutside,   // a symlink that leads out of the folder
  kTaken,     // for a new image: the name exists (as anything, even a dangling link)
};

struct Resolved {
  Lookup lookup = Lookup::kMissing;
  QString path;   // the canonical path when found
  QString error;  // for the reply when not
};

// A temporary file of an upload that never finished, found at start.
struct Leftover {
  QString name;
  Status removed;  // or why it is still there
};

struct ImageEntry {
  QString name;
  qint64 size = 0;
  QString path;  // canonical
};

class ImageFolder {
 public:
  // The folder must exist; its canonical path is taken at once.
  explicit ImageFolder(const QString& dir);

  // Whether the folder is usable, and why not.
  [[nodiscard]] const Status& status() const { return status_; }
  [[nodiscard]] const QString& path() const { return path_; }

  // The images a client may name: regular files inside the folder, not
  // hidden, sorted by name.
  [[nodiscard]] std::vector<ImageEntry> List() const;

  // An existing image, for loading or downloading.
  [[nodiscard]] Resolved Existing(const QString& name) const;
  // A name a new image could take: plain and not there as anything.
  [[nodiscard]] Resolved Free(const QString& name) const;

  // Removes what NewImage left behind when the program stopped mid-upload,
  // and nothing else: a regular file of this user, named as NewImage names
  // them (".dorvane-new-" and 16 hex digits), that no NewImage is still
  // writing (each holds a lock on its file, so a second server on the same
  // folder loses nothing).
  [[nodiscard]] std::vector<Leftover> RemoveLeftovers() const;
  // Gives the image from the name to, only if to is free at that moment
  // (kTaken when it is not); the name itself moves, a link as a link. Blocks
  // on the disk: call it off the event loop.
  enum class Renamed { kDone, kTaken, kMissing };
  [[nodiscard]] Result<Renamed> Rename(const QString& from, const QString& to) const;
  // Removes the name (a link, not what it leads to); false when it was not
  // there. Blocks on the disk likewise.
  [[nodiscard]] Result<bool> Remove(const QString& name) const;

 private:
  QString path_;
  Status status_;
};

// A new image being written: a hidden temporary file in the folder, removed
// unless Commit links it into place.
class NewImage {
 public:
  // Fails when the temporary file cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<NewImage>> Create(const QString& folder);
  ~NewImage();
  NewImage(const NewImage&) = delete;
  NewImage& operator=(const NewImage&) = delete;

  // Appends bytes; fails when they could not all be written. Once a write has
  // failed, every later one fails for the same reason without writing.
  [[nodiscard]] Status Write(const char* data, qint64 size);
  // Appends size bytes of one value.
  [[nodiscard]] Status Fill(std::uint8_t value, qint64 size);
  [[nodiscard]] qint64 written() const { return written_; }

  enum class Commit { kDone, kTaken };
  // Flushes the file to the disk and gives it the name, only if the name is
  // free at that moment (kTaken when it is not). Blocks on the disk: call it
  // off the event loop.
  [[nodiscard]] Result<Commit> CommitAs(const QString& name);

 private:
  NewImage(QString folder, QString tempPath, int fd);

  QString folder_;
  QString tempPath_;
  int fd_ = -1;
  qint64 written_ = 0;
  bool committed_ = false;
  Status writeFailure_;
};

}  // namespace dorvane::web
