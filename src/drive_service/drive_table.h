// The 16 drive slots that the board's drive numbers name. Each slot is empty
// or owns one open disk-image file: a flat run of tracks with no header, track
// t of length L at byte t * L.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drive_service/outcome.h"

namespace dorvane {

inline constexpr int kDriveSlots = 16;

// The drive a text names: "0" to "15" in one or two plain decimal digits, so
// that "1" and "01" name the same drive wherever a drive number is read; no
// sign, no space, no third digit.
[[nodiscard]] std::optional<int> ParseDriveNumber(std::string_view text);

// Highest track number shown on a drive's track bar, from the image's size.
[[nodiscard]] int MaxTrackForSize(std::int64_t sizeBytes);

// The path as a drive panel shows it: unchanged up to 78 characters, else the
// first 36, "..." and the last 36. Counts UTF-8 characters, not bytes, so a
// character is never cut in two.
[[nodiscard]] std::string ShortenDisplayPath(std::string_view utf8Path);

class ImageFile;

// Why a drive refuses the board's writes: its user asked, or its file may
// not be written by this program (no write permission, a read-only mount).
// Only a user's protection can be taken off.
enum class Protection : std::uint8_t { kNone, kUser, kFile };

class DriveTable {
 public:
  DriveTable();
  // Syncs every image that has unsynced writes, then closes it.
  ~DriveTable();
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  // Opens the existing file at utf8Path for reading and writing, shared with
  // other openers for both; never creates or truncates it. Takes regular files
  // and block devices; refuses FIFOs, sockets, character devices and
  // folders, without ever blocking. A file that can be read but not written
  // (no write permission, a read-only mount, nobody's write bit) is taken
  // for reading only and loaded with Protection::kFile; protect loads any
  // other with Protection::kUser. Fails with "Cannot open file <path>:
  // <reason>" when the file cannot be taken, leaving the slot empty and
  // driveMaxTrack[d] as it was.
  [[nodiscard]] Status LoadImage(int d, const std::string& utf8Path, bool protect = false);
  // What each drive is to hold: an image and its user protection, or
  // nothing.
  struct DriveLoad {
    std::string utf8Path;
    bool protect = false;
    friend bool operator==(const DriveLoad&, const DriveLoad&) = default;
  };
  using DriveLoads = std::array<std::optional<DriveLoad>, kDriveSlots>;
  // Makes every drive hold what loads names, all or nothing: each image is
  // opened before any drive is touched, and the first that cannot be opened
  // fails the whole with LoadImage's reason. A drive that already holds the
  // same path with the same user protection is left as it is.
  [[nodiscard]] Status LoadDrives(const DriveLoads& loads);
  // Emptying a slot first brings its unsynced writes to stable storage.
  void UnloadImage(int d);
  void CloseAllImages();

  [[nodiscard]] bool DriveLoaded(int d) const;
  [[nodiscard]] std::uint16_t LoadedDriveMask() const;
  // The path as it was loaded; empty for an empty drive.
  [[nodiscard]] std::string ImagePath(int d) const;

  // kNone for an empty drive.
  [[nodiscard]] Protection DriveProtection(int d) const;
  [[nodiscard]] bool DriveProtected(int d) const { return DriveProtection(d) != Protection::kNone; }
  // Sets or takes off the user's protection. Fails for an empty drive, and
  // for taking off a protection that comes of the file.
  [[nodiscard]] Status SetProtected(int d, bool on);
  // Exchanges the two drives' images with their protections, positions and
  // notices; either may be empty. Their writes are first brought to
  // stable storage, as at an unload.
  void SwapDrives(int a, int b);

  // Positions drive d's image at track * length. Past the end is no error.
  void SeekTrack(int d, int track, int length);
  // Bytes read at the position: fewer at the end of the image, 0 past it.
  // Fails for an empty drive and when the system cannot read the image.
  // Success and short reads allocate nothing.
  [[nodiscard]] Result<std::size_t> ReadTrack(int d, std::span<std::uint8_t> into);
  // Bytes written at the position, all of them, handed to the operating
  // system before this returns and on stable storage within a second after
  // (without this call waiting for it). Writing past the end extends the
  // image; writing no bytes always succeeds. Fails for an empty drive and
  // when the system refuses the write; fails without writing for a
  // protected drive, or once the image's path no longer names the loaded
  // file (ImageDetached). After bringing the image's writes to stable
  // storage has failed, the next write fails without writing, so that the
  // board hears of it; each one after is written and synced before it
  // returns, and fails while the sync does, until one succeeds. Only a
  // failure allocates, for its reason.
  [[nodiscard]] Result<std::size_t> WriteTrack(int d, std::span<const std::uint8_t> from);

  // True once a write was refused because the loaded file was deleted or
  // renamed away or over since it was loaded: the writes would have gone to a
  // file that nobody sees any more. Reads go on being served from it.
  [[nodiscard]] bool ImageDetached(int d) const;
  // True exactly once per load of drive d, after its first such refusal, so
  // that the user is told once.
  [[nodiscard]] bool TakeDetachedNotice(int d);

  // Trouble with an image that its user is to hear of, once: a sync that
  // failed (once until a sync of that image succeeds again), or a write that
  // the system refused (once per drive until a write succeeds).
  struct TroubleNotice {
    std::string path;    // the image's, as loaded
    std::string reason;  // for a person, with the system's reason
  };
  // The next notice due for drive d, taken; nothing when none is.
  [[nodiscard]] std::optional<TroubleNotice> TakeTroubleNotice(int d);
  // Called, with the drive, whenever a notice becomes due: on the table's
  // thread or the sync worker's, so it should only hand the news on. Set it
  // before the first write.
  void SetTroubleListener(std::function<void(int drive)> listener);

  // Brings every loaded image's writes to stable storage before returning.
  void SyncAll();
  // Syncs of images loaded into drive d that have completed, by the
  // background worker or by an unload, close or SyncAll.
  [[nodiscard]] std::uint64_t SyncCount(int d) const;

  [[nodiscard]] int driveMaxTrack(int d) const { return driveMaxTrack_[Slot(d)]; }

 private:
  struct Image;
  class SyncWorker;
  struct Notices;
  struct Opened;

  // Opens an image as LoadImage does, without touching a drive.
  static Result<Opened> OpenImage(const std::string& utf8Path, bool protect);
  void Install(int d, Opened opened);

  static std::size_t Slot(int d) { return static_cast<std::size_t>(d) & (kDriveSlots - 1); }
  // Brings an image's writes to stable storage unless they are there already;
  // false when that failed. Runs on the worker and on the table's thread, at
  // times both at once.
  static bool SyncImage(Image& image);
  void NoticeWriteFailure(std::size_t slot, Image& image, const std::string& reason);

  // Everything runs on the one thread that uses the table, except the syncs
  // of the worker, which shares an image with the table through its
  // shared_ptr, so that an unload never closes a file under a running sync.
  std::array<std::shared_ptr<Image>, kDriveSlots> driveFiles;
  std::array<int, kDriveSlots> driveMaxTrack_{};
  std::array<std::atomic<std::uint64_t>, kDriveSlots> syncCounts_{};
  // Shared with the worker, and outlives it.
  std::unique_ptr<Notices> notices_;
  // Started at the first write, so that a table that never writes has no
  // thread.
  std::unique_ptr<SyncWorker> worker_;
};

}  // namespace dorvane
