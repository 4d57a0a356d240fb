// Blocks and frames as the bytes a test sends or expects on the line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive_service/command_link.h"

namespace dorvane::testing {

using Bytes = std::vector<std::uint8_t>;

// "52 45 41 44" -> bytes; spaces are ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes Block(std::string_view letters, std::uint16_t p1, std::uint16_t p2) {
  const auto b = CommandBlock::Build(letters, p1, p2);
  return Bytes(b.bytes.begin(), b.bytes.end());
}
inline Bytes Read(int drive, int track, std::size_t length) {
  return Block(kRead, PackDriveTrack(drive, track), static_cast<std::uint16_t>(length));
}
inline Bytes Writ(int drive, int track, std::size_t length) {
  return Block(kWrit, PackDriveTrack(drive, track), static_cast<std::uint16_t>(length));
}
inline Bytes Stat(std::uint16_t p1, std::uint16_t p2) { return Block(kStat, p1, p2); }
// The data followed by its sum.
inline Bytes Frame(std::span<const std::uint8_t> data) {
  Bytes f(data.begin(), data.end());
  f.resize(data.size() + 2);
  AppendDataSum(f, data.size());
  return f;
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace dorvane::testing
