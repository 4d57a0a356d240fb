#include "drive_service/drive_table.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "drive_service/image_file.h"
#include "drive_service/write_gate.h"

namespace dorvane {

std::optional<int> ParseDriveNumber(std::string_view text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  int d = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    d = d * 10 + (c - '0');
  }
  if (d >= kDriveSlots) return std::nullopt;
  return d;
}

int MaxTrackForSize(std::int64_t sizeBytes) {
  if (sizeBytes < 200'000) return 34;
  if (sizeBytes < 500'000) return 76;
  return 2047;
}

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offsets at which each UTF-8 character begins.
std::vector<std::size_t> CharacterStarts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!IsContinuationByte(s[i])) starts.push_back(i);
  return starts;
}

}  // namespace

std::string ShortenDisplayPath(std::string_view utf8Path) {
  constexpr std::size_t kWhole = 78, kKeep = 36;
  const std::vector<std::size_t> starts = CharacterStarts(utf8Path);
  if (starts.size() <= kWhole) return std::string(utf8Path);
  std::string shortened(utf8Path.substr(0, starts[kKeep]));
  shortened += "...";
  shortened += utf8Path.substr(starts[starts.size() - kKeep]);
  return shortened;
}

// The notices due, per drive; their mutex is taken only for trouble.
struct DriveTable::Notices {
  std::mutex mutex;
  std::array<std::optional<TroubleNotice>, kDriveSlots> sync;
  std::array<std::optional<TroubleNotice>, kDriveSlots> write;
  std::function<void(int)> listener;

  void Post(std::optional<TroubleNotice>& slot, int drive, TroubleNotice notice) {
    std::function<void(int)> tell;
    {
      std::lock_guard lock(mutex);
      slot = std::move(notice);
      tell = listener;  // called outside the lock, which the listener may want
    }
    if (tell) tell(drive);
  }
};

// A loaded image and what the table knows about it.
struct DriveTable::Image {
  Image(std::unique_ptr<ImageFile> f, std::string p, std::atomic<std::uint64_t>* counter, int d,
        Notices* n, Protection protect)
      : file(std::move(f)), gate(WriteGate::For(file->Identity())), path(std::move(p)),
        notices(n), protection(protect), syncCount(counter), drive(d) {}

  const std::unique_ptr<ImageFile> file;
  // Shared with whoever downloads the file meanwhile, so that its tracks are
  // downloaded whole.
  const std::shared_ptr<WriteGate> gate;
  const std::string path;
  Notices* const notices;  // the table's

  // The table's thread only.
  Protection protection;
  std::int64_t position = 0;
  bool detached = false;
  bool detachedNoticeTaken = false;
  bool writeFailing = false;  // told, until a write succeeds

  // Shared with the worker.
  std::mutex mutex;
  std::uint64_t written = 0;  // writes handed to the system
  std::uint64_t synced = 0;   // how many of them are known to be on stable storage
  // Since a sync failed and until one succeeds; the board has been told
  // once a write was refused for it.
  bool syncFailed = false;
  bool syncFailureRefused = false;
  std::string syncError;
  // The drive that holds the image, and its count in the table: both move
  // with a swap.
  std::atomic<std::uint64_t>* syncCount;
  int drive;
};

// One thread that syncs images which have been written to, so that a write
// need not wait for its sync. Writes that come while it is busy are covered
// together by its next sync. It waits without a time-out: idle, it never wakes.
class DriveTable::SyncWorker {
 public:
  // Well inside the second within which a written track must be on stable
  // storage, with time to spare for a slow card's sync.
  static constexpr std::chrono::milliseconds kGather{200};

  SyncWorker() : thread_([this] { Run(); }) {}
  ~SyncWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // The slot per drive keeps a write free of allocations; an image that an
  // unload has replaced in it had been synced by that unload.
  void Queue(std::size_t slot, const std::shared_ptr<Image>& image) {
    {
      std::lock_guard lock(mutex_);
      if (pending_[slot] == image) return;
      pending_[slot] = image;
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || HasPending(); });
      if (!HasPending()) return;
      // The writes of the next moments join this sync: a board writing a
      // disk track after track then costs a few syncs a second, and its
      // writes do not queue behind one sync each.
      wake_.wait_for(lock, kGather, [this] { return stop_; });
      std::array<std::shared_ptr<Image>, kDriveSlots> batch;
      batch.swap(pending_);
      lock.unlock();
      for (auto& image : batch) {
        if (image) (void)SyncImage(*image);
        image.reset();  // may close the file, so outside the lock
      }
      lock.lock();
    }
  }
  bool HasPending() const {
    for (const auto& image : pending_)
      if (image) return true;
    return false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<std::shared_ptr<Image>, kDriveSlots> pending_;
  bool stop_ = false;
  std::thread thread_;  // last, so that it starts with everything above in place
};

bool DriveTable::SyncImage(Image& image) {
  std::uint64_t covers = 0;
  {
    std::lock_guard lock(image.mutex);
    if (image.synced >= image.written) return !image.syncFailed;
    covers = image.written;
  }
  const Status synced = image.file->Sync();
  std::unique_lock lock(image.mutex);
  if (synced.ok()) {
    image.synced = std::max(image.synced, covers);
    image.syncFailed = false;
    image.syncCount->fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Written tracks that never reach the medium have been lost after the
  // board was told they were written: the next write is refused so that it
  // hears of the trouble, and the user is told once.
  if (image.syncFailed) return false;
  image.syncFailed = true;
  image.syncFailureRefused = false;
  image.syncError = synced.error();
  const int drive = image.drive;
  lock.unlock();
  image.notices->Post(image.notices->sync[Slot(drive)], drive,
                      {image.path, "written tracks did not reach the disk: " + synced.error()});
  return false;
}

void DriveTable::NoticeWriteFailure(std::size_t slot, Image& image, const std::string& reason) {
  if (image.writeFailing) return;
  image.writeFailing = true;
  notices_->Post(notices_->write[slot], image.drive, {image.path, "a track write failed: " + reason});
}

std::optional<DriveTable::TroubleNotice> DriveTable::TakeTroubleNotice(int d) {
  std::lock_guard lock(notices_->mutex);
  for (auto* due : {&notices_->sync[Slot(d)], &notices_->write[Slot(d)]}) {
    if (!*due) continue;
    std::optional<TroubleNotice> taken = std::move(*due);
    due->reset();
    return taken;
  }
  return std::nullopt;
}

void DriveTable::SetTroubleListener(std::function<void(int drive)> listener) {
  std::lock_guard lock(notices_->mutex);
  notices_->listener = std::move(listener);
}

DriveTable::DriveTable() : notices_(std::make_unique<Notices>()) {}

DriveTable::~DriveTable() {
  CloseAllImages();
  worker_.reset();
}

struct DriveTable::Opened {
  std::unique_ptr<ImageFile> file;
  std::string path;
  Protection protection = Protection::kNone;
};

Result<DriveTable::Opened> DriveTable::OpenImage(const std::string& utf8Path, bool protect) {
  Protection protection = protect ? Protection::kUser : Protection::kNone;
  Result<std::unique_ptr<ImageFile>> opened = ImageFile::Open(utf8Path);
  if (!opened.ok()) {
    // A master disk that the program may not write is served all the same,
    // and never written; what cannot even be read keeps the first reason.
    Result<std::unique_ptr<ImageFile>> readable = ImageFile::OpenForReading(utf8Path);
    if (!readable.ok()) return Status::Failure("Cannot open file " + utf8Path + ": " + opened.error());
    opened = std::move(readable);
    protection = Protection::kFile;
  }
  return Opened{std::move(opened).value(), utf8Path, protection};
}

void DriveTable::Install(int d, Opened opened) {
  driveMaxTrack_[Slot(d)] = MaxTrackForSize(opened.file->SizeAtOpen());
  driveFiles[Slot(d)] = std::make_shared<Image>(std::move(opened.file), opened.path, &syncCounts_[Slot(d)], d,
                                                notices_.get(), opened.protection);
}

Status DriveTable::LoadImage(int d, const std::string& utf8Path, bool protect) {
  UnloadImage(d);
  Result<Opened> opened = OpenImage(utf8Path, protect);
  if (!opened.ok()) return opened.status();
  Install(d, std::move(opened).value());
  return {};
}

Status DriveTable::LoadDrives(const DriveLoads& loads) {
  const auto unchanged = [&](int d) {
    const auto& load = loads[Slot(d)];
    const auto& image = driveFiles[Slot(d)];
    if (!load || !image) return !load && !image;
    return image->path == load->utf8Path &&
           (image->protection == Protection::kUser) == load->protect;
  };
  std::array<std::optional<Opened>, kDriveSlots> opened;
  for (int d = 0; d < kDriveSlots; ++d) {
    const auto& load = loads[Slot(d)];
    if (!load || unchanged(d)) continue;
    Result<Opened> image = OpenImage(load->utf8Path, load->protect);
    // Nothing is touched yet: the files opened so far close as they go.
    if (!image.ok()) return image.status();
    opened[Slot(d)] = std::move(image).value();
  }
  for (int d = 0; d < kDriveSlots; ++d) {
    if (unchanged(d)) continue;
    UnloadImage(d);
    if (opened[Slot(d)]) Install(d, std::move(*opened[Slot(d)]));
  }
  return {};
}

Protection DriveTable::DriveProtection(int d) const {
  if (d < 0 || d >= kDriveSlots) return Protection::kNone;
  const auto& image = driveFiles[Slot(d)];
  return image ? image->protection : Protection::kNone;
}

Status DriveTable::SetProtected(int d, bool on) {
  const auto& image = driveFiles[Slot(d)];
  if (!image) return Status::Failure("the drive holds no image");
  if (image->protection == Protection::kFile) {
    if (on) return {};
    return Status::Failure("the image file may not be written, so the drive stays write-protected");
  }
  image->protection = on ? Protection::kUser : Protection::kNone;
  return {};
}

void DriveTable::SwapDrives(int a, int b) {
  const std::size_t sa = Slot(a), sb = Slot(b);
  if (sa == sb) return;
  // As at an unload: the worker holds an image queued by its drive's slot,
  // and takes a later image queued there as replacing it.
  for (const std::size_t slot : {sa, sb})
    if (const auto& image = driveFiles[slot]) SyncImage(*image);
  std::swap(driveFiles[sa], driveFiles[sb]);
  std::swap(driveMaxTrack_[sa], driveMaxTrack_[sb]);
  // Syncs are counted for the drive that holds the image when they end.
  for (const std::size_t slot : {sa, sb})
    if (const auto& image = driveFiles[slot]) {
      std::lock_guard lock(image->mutex);
      image->syncCount = &syncCounts_[slot];
      image->drive = static_cast<int>(slot);
    }
}

void DriveTable::UnloadImage(int d) {
  if (auto& image = driveFiles[Slot(d)]) {
    (void)SyncImage(*image);
    image.reset();
  }
}

void DriveTable::CloseAllImages() {
  for (int d = 0; d < kDriveSlots; ++d) UnloadImage(d);
}

void DriveTable::SyncAll() {
  for (auto& image : driveFiles)
    if (image) (void)SyncImage(*image);
}

std::uint64_t DriveTable::SyncCount(int d) const {
  return syncCounts_[Slot(d)].load(std::memory_order_relaxed);
}

bool DriveTable::DriveLoaded(int d) const {
  return d >= 0 && d < kDriveSlots && driveFiles[Slot(d)] != nullptr;
}

std::uint16_t DriveTable::LoadedDriveMask() const {
  std::uint16_t mask = 0;
  for (int d = 0; d < kDriveSlots; ++d)
    if (driveFiles[Slot(d)]) mask = static_cast<std::uint16_t>(mask | (1u << d));
  return mask;
}

std::string DriveTable::ImagePath(int d) const {
  const auto& image = driveFiles[Slot(d)];
  return image ? image->path : std::string();
}

bool DriveTable::ImageDetached(int d) const {
  const auto& image = driveFiles[Slot(d)];
  return image && image->detached;
}

bool DriveTable::TakeDetachedNotice(int d) {
  const auto& image = driveFiles[Slot(d)];
  if (!image || !image->detached || image->detachedNoticeTaken) return false;
  image->detachedNoticeTaken = true;
  return true;
}

void DriveTable::SeekTrack(int d, int track, int length) {
  if (auto& image = driveFiles[Slot(d)])
    image->position = static_cast<std::int64_t>(track) * static_cast<std::int64_t>(length);
}

namespace {

constexpr const char* kEmptyDrive = "the drive holds no image";
constexpr const char* kProtected = "the drive is write-protected";
constexpr const char* kDetached = "the image was renamed or deleted since it was loaded";
constexpr const char* kSyncFailed = "earlier writes to the image did not reach stable storage";

}  // namespace

Result<std::size_t> DriveTable::ReadTrack(int d, std::span<std::uint8_t> into) {
  auto& image = driveFiles[Slot(d)];
  if (!image) return Status::Failure(kEmptyDrive);
  Result<std::size_t> got = image->file->ReadAt(image->position, into);
  if (got.ok()) image->position += static_cast<std::int64_t>(*got);
  return got;
}

Result<std::size_t> DriveTable::WriteTrack(int d, std::span<const std::uint8_t> from) {
  const std::size_t slot = Slot(d);
  auto& image = driveFiles[slot];
  if (from.empty()) return std::size_t{0};
  if (!image) return Status::Failure(kEmptyDrive);
  if (image->protection != Protection::kNone) return Status::Failure(kProtected);
  if (image->detached) return Status::Failure(kDetached);
  // Written under a path that now names another file, or none, the track
  // would be lost with the file at the latest when it is closed.
  if (!image->file->StillAtPath()) {
    image->detached = true;
    return Status::Failure(kDetached);
  }
  bool syncFirst = false;
  {
    std::lock_guard lock(image->mutex);
    if (image->syncFailed && !image->syncFailureRefused) {
      image->syncFailureRefused = true;
      return Status::Failure(std::string(kSyncFailed) + ": " + image->syncError);
    }
    syncFirst = image->syncFailed;
  }
  Result<std::size_t> put = image->gate->Write(*image->file, image->position, from);
  if (put.ok()) image->position += static_cast<std::int64_t>(*put);
  {
    // Even a failed write may have changed some of the file.
    std::lock_guard lock(image->mutex);
    ++image->written;
  }
  if (!put.ok())
    NoticeWriteFailure(slot, *image, put.error());
  else
    image->writeFailing = false;
  // Until a sync succeeds again, a write is confirmed only once it is on the
  // medium.
  if (syncFirst) {
    if (!SyncImage(*image)) {
      std::lock_guard lock(image->mutex);
      return Status::Failure(std::string(kSyncFailed) + ": " + image->syncError);
    }
    return put;
  }
  if (!worker_) {
    try {
      worker_ = std::make_unique<SyncWorker>();
    } catch (...) {
      // No thread to be had: the write waits for its sync instead.
    }
  }
  if (worker_)
    worker_->Queue(slot, image);
  else
    (void)SyncImage(*image);
  return put;
}

}  // namespace dorvane
