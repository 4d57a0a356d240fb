// Blocks and frames as the bytes a test sends or expects on the line, and the
// server's status blocks spelt out byte for byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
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
// The server's answer to "STAT": the loaded-slot mask in param2.
inline Bytes StatAnswer(std::uint16_t mask) { return Block(kStat, 0, mask); }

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
inline Bytes Slice(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length) {
  const auto part = bytes.subspan(at, length);
  return Bytes(part.begin(), part.end());
}
// The same bytes for the same seed on every standard library: the engine's
// output is fixed by the standard, its distributions are not.
inline Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The server's status blocks, written out rather than built, so that they
// also check the builder.
inline const Bytes kWritGoAhead = Hex("57 52 49 54 00 00 00 00 46 01");
inline const Bytes kWritRefused = Hex("57 52 49 54 01 00 00 00 47 01");
inline const Bytes kWsta0 = Hex("57 53 54 41 00 00 00 00 3F 01");
inline const Bytes kWsta2 = Hex("57 53 54 41 02 00 00 00 41 01");
inline const Bytes kWsta3 = Hex("57 53 54 41 03 00 00 00 42 01");

}  // namespace dorvane::testing
