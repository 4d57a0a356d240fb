// The 16 drive slots that the board's drive numbers name. Each slot is empty
// or owns one open disk-image file: a flat run of tracks with no header, track
// t of length L at byte t * L.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dorvane {

inline constexpr int kDriveSlots = 16;

// Highest track number shown on a drive's track bar, from the image's size.
[[nodiscard]] int MaxTrackForSize(std::int64_t sizeBytes);

// The path as a drive panel shows it: unchanged up to 78 characters, else the
// first 36, "..." and the last 36. Counts UTF-8 characters, not bytes, so a
// character is never cut in two.
[[nodiscard]] std::string ShortenDisplayPath(std::string_view utf8Path);

class DriveTable {
 public:
  DriveTable();
  ~DriveTable();
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  // Opens the existing file at utf8Path for reading and writing; never creates
  // or truncates it. Returns the error text "Cannot open file <path>" when the
  // file cannot be opened, leaving the slot empty and driveMaxTrack[d] as it
  // was; nothing on success.
  [[nodiscard]] std::optional<std::string> LoadImage(int d, const std::string& utf8Path);
  void UnloadImage(int d);
  void CloseAllImages();

  [[nodiscard]] bool DriveLoaded(int d) const;
  [[nodiscard]] std::uint16_t LoadedDriveMask() const;

  // Positions drive d's image at track * length. Past the end is no error.
  void SeekTrack(int d, int track, int length);
  // Bytes read at the position: fewer at the end of the image, 0 on failure.
  [[nodiscard]] std::size_t ReadTrack(int d, std::span<std::uint8_t> into);
  // Bytes written at the position, handed to the operating system before this
  // returns; 0 on failure. Writing past the end extends the image.
  [[nodiscard]] std::size_t WriteTrack(int d, std::span<const std::uint8_t> from);

  [[nodiscard]] int driveMaxTrack(int d) const { return driveMaxTrack_[Slot(d)]; }

 private:
  static std::size_t Slot(int d) { return static_cast<std::size_t>(d) & (kDriveSlots - 1); }

  // Unbuffered, so that every write reaches the system at once and a short
  // write shows as a short count.
  std::array<std::unique_ptr<std::filebuf>, kDriveSlots> driveFiles;
  std::array<int, kDriveSlots> driveMaxTrack_{};
};

}  // namespace dorvane
