#include "drive_service/write_gate.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace dorvane {

std::shared_ptr<WriteGate> WriteGate::For(const FileIdentity& identity) {
  // Process-wide, not the session's: the drive table writes on the serving
  // thread and a download reads on a worker of the web server, and the two
  // know each other only by the file. Entries of gates nobody holds any more
  // are swept here; a file's identity is not reused while it is open.
  static std::mutex mutex;
  static std::map<FileIdentity, std::weak_ptr<WriteGate>> gates;
  std::lock_guard lock(mutex);
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<WriteGate>& slot = gates[identity];
  if (std::shared_ptr<WriteGate> gate = slot.lock()) return gate;
  auto gate = std::make_shared<WriteGate>();
  slot = gate;
  return gate;
}

Result<std::size_t> WriteGate::Write(const ImageFile& file, std::int64_t offset,
                                     std::span<const std::uint8_t> from) {
  std::lock_guard lock(mutex_);
  const std::int64_t end = offset + static_cast<std::int64_t>(from.size());
  for (ConsistentImageReader* reader : readers_) reader->KeepReplaced(file, offset, end);
  return file.WriteAt(offset, from);
}

Result<std::unique_ptr<ConsistentImageReader>> ConsistentImageReader::Open(const std::string& utf8Path) {
  Result<std::unique_ptr<ImageFile>> opened = ImageFile::OpenForReading(utf8Path);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<ImageFile> file = std::move(opened).value();
  std::shared_ptr<WriteGate> gate = WriteGate::For(file->Identity());
  std::unique_ptr<ConsistentImageReader> reader(new ConsistentImageReader(std::move(file), gate));
  std::lock_guard lock(gate->mutex_);
  gate->readers_.push_back(reader.get());
  return reader;
}

ConsistentImageReader::ConsistentImageReader(std::unique_ptr<ImageFile> file,
                                             std::shared_ptr<WriteGate> gate)
    : file_(std::move(file)), gate_(std::move(gate)), size_(file_->SizeAtOpen()) {}

ConsistentImageReader::~ConsistentImageReader() {
  std::lock_guard lock(gate_->mutex_);
  std::erase(gate_->readers_, this);
}

void ConsistentImageReader::KeepReplaced(const ImageFile& file, std::int64_t begin, std::int64_t end) {
  // Everything before here has been read or kept already.
  const std::int64_t settled = position_ + static_cast<std::int64_t>(keptLength_);
  if (!failure_.ok() || begin >= settled || end <= settled) return;
  // Past size_ nothing is read at all.
  const std::int64_t keepTo = std::min(end, size_);
  if (keepTo <= settled) return;
  if (keepTo - position_ > static_cast<std::int64_t>(kMaxKept)) {
    failure_ = Status::Failure("writes overlapped further than a download can keep");
    return;
  }
  const auto count = static_cast<std::size_t>(keepTo - settled);
  const std::span<std::uint8_t> into(kept_.data() + keptLength_, count);
  const Result<std::size_t> got = file.ReadAt(settled, into);
  // Without the bytes it replaces, the write would show half-done.
  if (!got.ok()) {
    failure_ = got.status();
    return;
  }
  // Short only where the file has shrunk below size_, which fails the
  // reader's own read of it anyway.
  std::fill(into.begin() + static_cast<std::ptrdiff_t>(*got), into.end(), std::uint8_t{0});
  keptLength_ += count;
}

Result<std::size_t> ConsistentImageReader::ReadNext(std::span<std::uint8_t> into) {
  std::lock_guard lock(gate_->mutex_);
  if (!failure_.ok()) return failure_;
  const auto n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(into.size()), size_ - position_));
  if (n == 0) return std::size_t{0};
  const Result<std::size_t> got = file_->ReadAt(position_, into.first(n));
  if (!got.ok() || *got != n) {
    failure_ = got.ok() ? Status::Failure("the file shrank while it was read") : got.status();
    return failure_;
  }
  const std::size_t laid = std::min(keptLength_, n);
  std::memcpy(into.data(), kept_.data(), laid);
  // A chunk shorter than what is kept leaves the rest for the next one.
  std::memmove(kept_.data(), kept_.data() + laid, keptLength_ - laid);
  keptLength_ -= laid;
  position_ += static_cast<std::int64_t>(n);
  return n;
}

}  // namespace dorvane
