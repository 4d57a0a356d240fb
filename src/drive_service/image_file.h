// One open disk-image file: reads and writes at explicit 64-bit offsets and a
// flush to stable storage. The only place in the drive service that calls the
// operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "drive_service/outcome.h"

namespace dorvane {

// What a file is, whichever path leads to it: the device and file number
// (st_dev and st_ino; on Windows the volume serial number and file index).
// Unique among the files that are open at the time.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

class ImageFile {
 public:
  // Opens the existing file at utf8Path for reading and writing, shared with
  // other openers for both; never creates, truncates or locks it. Only regular
  // files and block devices are taken, and none that nobody may write. A
  // failure's reason is as the system words it or "is a FIFO", "is a socket",
  // "is a character device", "is a directory". Never blocks, not even on a
  // FIFO.
  [[nodiscard]] static Result<std::unique_ptr<ImageFile>> Open(const std::string& utf8Path);
  // The same for reading only, by someone who will never write: a file that
  // nobody may write is taken too. WriteAt fails on it.
  [[nodiscard]] static Result<std::unique_ptr<ImageFile>> OpenForReading(const std::string& utf8Path);

  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Size in bytes when it was opened.
  [[nodiscard]] std::int64_t SizeAtOpen() const { return sizeAtOpen_; }
  [[nodiscard]] const FileIdentity& Identity() const { return identity_; }

  // Bytes read at offset: fewer at the end of the file, 0 at or past it. A
  // read the system refuses is a failure, never a short read.
  [[nodiscard]] Result<std::size_t> ReadAt(std::int64_t offset, std::span<std::uint8_t> into) const;
  // Bytes written at offset: all of them, or a failure (after which some of
  // them may be in the file). Past the end extends the file.
  [[nodiscard]] Result<std::size_t> WriteAt(std::int64_t offset, std::span<const std::uint8_t> from) const;

  // Waits until everything written so far is on stable storage; a failure's
  // reason is the system's. May run on another thread than ReadAt and
  // WriteAt, and must not hold them up.
  [[nodiscard]] Status Sync() const;

  // False once the path it was opened under no longer names this file: it was
  // deleted, or renamed away or over. Always true on Windows, where an open
  // image can be neither renamed nor deleted.
  [[nodiscard]] bool StillAtPath() const;

 private:
  struct Native;
  ImageFile(std::unique_ptr<Native> native, std::string path, std::int64_t size,
            FileIdentity identity);
  static Result<std::unique_ptr<ImageFile>> OpenFile(const std::string& utf8Path, bool writable);

  std::unique_ptr<Native> native_;
  std::string path_;  // for StillAtPath, made absolute
  std::int64_t sizeAtOpen_;
  FileIdentity identity_;
};

}  // namespace dorvane
