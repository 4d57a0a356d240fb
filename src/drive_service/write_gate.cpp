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

std::size_t WriteGate::Write(const ImageFile& file, std::int64_t offset,
                             std::span<const std::uint8_t> from) {
  std::lock_guard lock(mutex_);
  const std::int64_t end = offset + static_cast<std::int64_t>(from.size());
  for (ConsistentImageReader* reader : readers_) reader->KeepReplaced(file, offset, end);
  return file.WriteAt(offset, from);
}

std::variant<std::unique_ptr<ConsistentImageReader>, std::string> ConsistentImageReader::Open(
    const std::string& utf8Path) {
  auto opened = ImageFile::OpenForReading(utf8Path);
  if (auto* why = std::get_if<std::string>(&opened)) return std::move(*why);
  auto file = std::move(std::get<std::unique_ptr<ImageFile>>(opened));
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
  if (failed_ || begin >= settled || end <= settled) return;
  // Past size_ nothing is read at all.
  const std::int64_t keepTo = std::min(end, size_);
  if (keepTo <= settled) return;
  if (keepTo - position_ > static_cast<std::int64_t>(kMaxKept)) {
    failed_ = true;
    return;
  }
  const auto count = static_cast<std::size_t>(keepTo - settled);
  const std::span<std::uint8_t> into(kept_.data() + keptLength_, count);
  const std::size_t got = file.ReadAt(settled, into);
  // Short only where the file has shrunk below size_, which fails the
  // reader's own read of it anyway.
  std::fill(into.begin() + static_cast<std::ptrdiff_t>(got), into.end(), std::uint8_t{0});
  keptLength_ += count;
}

std::size_t ConsistentImageReader::ReadNext(std::span<std::uint8_t> into) {
  std::lock_guard lock(gate_->mutex_);
  if (failed_) return 0;
  const auto n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(into.size()), size_ - position_));
  if (n == 0) return 0;
  if (file_->ReadAt(position_, into.first(n)) != n) {
    failed_ = true;
    return 0;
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
