// Reading an image whole while the board writes tracks to it, so that every
// track comes out either wholly as it was before a write or wholly as the
// write left it, never half and half.
//
// The drive table's writes to a file and the consistent readers of that file
// meet at one gate, found by the file's identity. A reader reads the file from
// start to end; everything before its place has been read. A write that lies
// wholly before that place was read whole before it, and one wholly after
// will be read whole after it. A write that straddles the place first has the
// bytes it replaces from the place onwards kept for the reader, which lays
// them over what it reads next: the write's whole range is then read as it
// was before. Kept bytes count as read, so the oldest kept bytes win, and a
// later write that straddles their end has its own bytes past it kept too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "drive_service/command_link.h"
#include "drive_service/image_file.h"
#include "drive_service/outcome.h"

namespace dorvane {

class ConsistentImageReader;

class WriteGate {
 public:
  // The gate of the file with this identity, shared by everyone who asks for
  // it while anyone holds it.
  [[nodiscard]] static std::shared_ptr<WriteGate> For(const FileIdentity& identity);

  // Writes from at offset through file, which is the gate's file opened for
  // writing; the result is WriteAt's. Allocates nothing but a failure's
  // reason. With no reader it costs an uncontended lock, with one a read of
  // the bytes a straddling write replaces.
  [[nodiscard]] Result<std::size_t> Write(const ImageFile& file, std::int64_t offset,
                                          std::span<const std::uint8_t> from);

 private:
  friend class ConsistentImageReader;

  std::mutex mutex_;
  std::vector<ConsistentImageReader*> readers_;  // those reading the file now
};

class ConsistentImageReader {
 public:
  // How far past its place a reader can keep replaced bytes: one longest
  // track, and one more for a write that straddles the end of one kept.
  static constexpr std::size_t kMaxKept = 2 * kMaxTrackLength;

  // Opens the file for reading only; a failure's reason is as ImageFile words
  // it.
  [[nodiscard]] static Result<std::unique_ptr<ConsistentImageReader>> Open(const std::string& utf8Path);
  ~ConsistentImageReader();
  ConsistentImageReader(const ConsistentImageReader&) = delete;
  ConsistentImageReader& operator=(const ConsistentImageReader&) = delete;

  // What it reads in all: the file's size when it was opened.
  [[nodiscard]] std::int64_t size() const { return size_; }
  [[nodiscard]] std::int64_t position() const { return position_; }

  // Reads the next bytes into into: all of it, or what is left up to size();
  // 0 at the end. Fails when the file shrank, a read failed, or writes
  // overlapped each other further than kMaxKept past the place, which the
  // board never does. After a failure every call fails, for the same reason.
  [[nodiscard]] Result<std::size_t> ReadNext(std::span<std::uint8_t> into);

 private:
  friend class WriteGate;

  ConsistentImageReader(std::unique_ptr<ImageFile> file, std::shared_ptr<WriteGate> gate);
  // Before a write of [begin, end) through file; under the gate's lock.
  void KeepReplaced(const ImageFile& file, std::int64_t begin, std::int64_t end);

  const std::unique_ptr<ImageFile> file_;
  const std::shared_ptr<WriteGate> gate_;
  const std::int64_t size_;
  // Under the gate's lock; the reader's own thread may read position_
  // without it, being the only one that changes it.
  std::int64_t position_ = 0;
  std::array<std::uint8_t, kMaxKept> kept_{};  // the bytes from position_ on
  std::size_t keptLength_ = 0;
  Status failure_;  // under the gate's lock; once failed, failed for good
};

}  // namespace dorvane
