// The image files the serving benchmarks serve: four drives of 80 tracks of
// 4384 bytes, each byte known, so that every answer can be checked.
#pragma once

#include "temp_dir.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drive_service/command_link.h"

namespace dorvane::bench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kBenchDrives = 4;
inline constexpr int kBenchTracks = 80;
inline constexpr std::size_t kTrack = kMaxTrackLength;

inline std::string ImagePath(const std::string& folder, int drive) {
  return folder + "/drive" + std::to_string(drive) + ".dsk";
}

// Every track of every drive differs, so a track from the wrong place shows.
inline Bytes ImagePattern(int drive) {
  Bytes model(kBenchTracks * kTrack);
  for (std::size_t i = 0; i < model.size(); ++i)
    model[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + static_cast<std::size_t>(drive)) & 0xFF);
  return model;
}

inline bool WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// A new folder below parent, which the caller removes; nothing, with the
// reason on stderr, when it cannot be made.
inline std::optional<std::string> NewFolder(const std::string& parent) {
  testing::TempDir folder(parent);
  if (!folder.ok()) {
    std::fprintf(stderr, "cannot make a folder in %s\n", parent.c_str());
    return std::nullopt;
  }
  return folder.Release().string();
}

struct Images {
  std::string folder;  // drive0.dsk ... drive3.dsk
  std::array<Bytes, kBenchDrives> model;  // what each holds

  [[nodiscard]] std::span<const std::uint8_t> Track(int drive, int track) const {
    return std::span(model[static_cast<std::size_t>(drive)]).subspan(static_cast<std::size_t>(track) * kTrack, kTrack);
  }
};

// The four images in folder, which must exist.
inline std::optional<Images> WriteImages(const std::string& folder) {
  Images images{folder, {}};
  for (int d = 0; d < kBenchDrives; ++d) {
    images.model[static_cast<std::size_t>(d)] = ImagePattern(d);
    if (!WriteFile(ImagePath(folder, d), images.model[static_cast<std::size_t>(d)])) {
      std::fprintf(stderr, "cannot write %s\n", ImagePath(folder, d).c_str());
      return std::nullopt;
    }
  }
  return images;
}

}  // namespace dorvane::bench
