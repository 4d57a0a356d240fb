// The bytes on the serial line between the board and Dorvane: the 10-byte
// command block, used in both directions, and the data frame that carries one
// track followed by its 16-bit sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dorvane {

inline constexpr std::size_t kBlockSize = 10;
inline constexpr std::size_t kMaxTrackLength = 4384;
inline constexpr std::size_t kMaxFrameSize = kMaxTrackLength + 2;
// One frame with room to spare; only kMaxFrameSize bytes of it are ever used.
inline constexpr std::size_t kTrackBufferSize = 4484;
inline constexpr int kWriteWaitMs = 5000;

inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kWrit = "WRIT";
inline constexpr std::string_view kWsta = "WSTA";
inline constexpr std::string_view kStat = "STAT";

// Status codes in param1 of the server's "WRIT" and "WSTA" blocks.
enum class LinkStatus : std::uint16_t {
  kAccepted = 0,   // "WRIT": send the frame; "WSTA": frame written in full
  kRefused = 1,    // "WRIT": empty slot or track too long; no frame follows
  kBadFrame = 2,   // "WSTA": frame short, late or with a wrong sum; nothing written
  kShortWrite = 3, // "WSTA": frame good, image took fewer bytes than the track
};

// The block as the bytes it is on the wire. Fields are decoded little-endian
// from the bytes, so layout and byte order never depend on the compiler or
// the machine.
struct CommandBlock {
  std::array<std::uint8_t, kBlockSize> bytes{};

  [[nodiscard]] std::string_view command() const {
    return {reinterpret_cast<const char*>(bytes.data()), 4};
  }
  [[nodiscard]] std::uint16_t param1() const { return Field(4); }
  [[nodiscard]] std::uint16_t param2() const { return Field(6); }
  [[nodiscard]] std::uint16_t checksum() const { return Field(8); }

  // True when the checksum field equals the sum of bytes 0 to 7.
  [[nodiscard]] bool Valid() const;
  // Exact, case-sensitive comparison of the four letters.
  [[nodiscard]] bool Is(std::string_view letters) const { return command() == letters; }

  // A block with the letters, both parameters and a correct checksum.
  [[nodiscard]] static CommandBlock Build(std::string_view letters, std::uint16_t param1,
                                          std::uint16_t param2);

 private:
  [[nodiscard]] std::uint16_t Field(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
};
static_assert(sizeof(CommandBlock) == kBlockSize);

// Sum of bytes 0 to 7 as unsigned values; at most 2040, so it never carries.
[[nodiscard]] std::uint16_t BlockChecksum(std::span<const std::uint8_t, kBlockSize> block);

// Sum of the data bytes modulo 65536.
[[nodiscard]] std::uint16_t DataSum(std::span<const std::uint8_t> data);

// Writes the data sum of frame[0, length) at frame[length] (low byte) and
// frame[length + 1] (high byte). frame must hold length + 2 bytes.
void AppendDataSum(std::span<std::uint8_t> frame, std::size_t length);

// True when frame holds exactly length + 2 bytes whose last two are the data
// sum of the first length, low byte first.
[[nodiscard]] bool FrameGood(std::span<const std::uint8_t> frame, std::size_t length);

// param1 of "READ" and "WRIT": drive in bits 15 to 12, track in bits 11 to 0.
[[nodiscard]] constexpr std::uint16_t PackDriveTrack(int drive, int track) {
  return static_cast<std::uint16_t>(((drive & 0xF) << 12) | (track & 0xFFF));
}
[[nodiscard]] constexpr int DriveOf(std::uint16_t driveTrack) { return driveTrack >> 12; }
[[nodiscard]] constexpr int TrackOf(std::uint16_t driveTrack) { return driveTrack & 0x0FFF; }

}  // namespace dorvane
