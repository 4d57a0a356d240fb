#include "drive_service/drive_table.h"

#include <filesystem>
#include <ios>
#include <vector>

namespace dorvane {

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

DriveTable::DriveTable() = default;
DriveTable::~DriveTable() = default;

std::optional<std::string> DriveTable::LoadImage(int d, const std::string& utf8Path) {
  UnloadImage(d);
  auto file = std::make_unique<std::filebuf>();
  file->pubsetbuf(nullptr, 0);
  // in|out without trunc or app: opens an existing file only, never creates it.
  const std::filesystem::path path(std::u8string(utf8Path.begin(), utf8Path.end()));
  if (!file->open(path, std::ios::in | std::ios::out | std::ios::binary))
    return "Cannot open file " + utf8Path;
  const std::streamoff size = file->pubseekoff(0, std::ios::end);
  file->pubseekpos(0);
  driveMaxTrack_[Slot(d)] = MaxTrackForSize(size < 0 ? 0 : size);
  driveFiles[Slot(d)] = std::move(file);
  return std::nullopt;
}

void DriveTable::UnloadImage(int d) { driveFiles[Slot(d)].reset(); }

void DriveTable::CloseAllImages() {
  for (auto& file : driveFiles) file.reset();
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

void DriveTable::SeekTrack(int d, int track, int length) {
  if (auto& file = driveFiles[Slot(d)])
    file->pubseekpos(static_cast<std::streamoff>(track) * length);
}

std::size_t DriveTable::ReadTrack(int d, std::span<std::uint8_t> into) {
  auto& file = driveFiles[Slot(d)];
  if (!file) return 0;
  std::streamsize got = 0;
  // libstdc++ throws where the system's read fails (a failing medium, a lost
  // share); that read counts as none, like any other failure.
  try {
    got = file->sgetn(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
  } catch (const std::ios_base::failure&) {
    return 0;
  }
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t DriveTable::WriteTrack(int d, std::span<const std::uint8_t> from) {
  auto& file = driveFiles[Slot(d)];
  if (!file) return 0;
  std::streamsize put = 0;
  try {
    put = file->sputn(reinterpret_cast<const char*>(from.data()),
                      static_cast<std::streamsize>(from.size()));
    if (file->pubsync() != 0) return 0;
  } catch (const std::ios_base::failure&) {
    return 0;
  }
  return put > 0 ? static_cast<std::size_t>(put) : 0;
}

}  // namespace dorvane
