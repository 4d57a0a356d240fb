// How a fuzzer input becomes a drive set-up and a script of arrivals and
// ticks on the line. The fuzzer decodes it; the seed generator encodes it.
//
//   byte 0   bits 0-3: drives 0-3 loaded; bit 4: drive 1 opens drive 0's file
//   byte 1   image sizes: two bits per drive 0-3, an index into kImageSizes
//   then steps, each a control byte and (for most kinds) a payload:
//     bits 7-5  the step's kind
//     bits 4-0  payload length 0-29; 30: one more byte b gives 30 + b;
//               31: two more bytes, low first, taken modulo kMaxPayload
//               (for kTicks the low bits are the count of ticks less one and
//               no payload follows)
// A payload that runs past the end of the input is cut short.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dorvane::fuzz {

// Whole tracks of 4384 bytes fit the largest: track 5 of drive 1 is its last.
inline constexpr std::array<std::size_t, 4> kImageSizes = {0, 777, 2 * 4384, 6 * 4384};
inline constexpr std::size_t kMaxPayload = 4400;  // a full frame and a little more

enum class StepKind : std::uint8_t {
  kArriveThenTick = 0,  // payload arrives, then one tick; empty payload: a quiet tick
  kArrive = 1,          // payload arrives, no tick: bursts, and blocks split anywhere
  kDuringWait = 2,      // payload arrives within the next track wait
  kAfterWait = 3,       // payload arrives just after the next track wait ends
  kSealedBlock = 4,     // first 8 payload bytes (zero-padded) plus their checksum arrive
  kGoodFrame = 5,       // payload plus its data sum arrives within the next track wait
  kProbe = 6,           // drain the line, one quiet tick, then a whole "STAT" must be answered
  kTicks = 7,           // 1 to 32 ticks with nothing new arriving, up to the first quiet one
};

struct Setup {
  std::uint8_t loaded = 0;  // bit d: drive d holds an image
  bool drive1SharesDrive0 = false;
  std::array<std::size_t, 4> imageSize{};
};

struct Step {
  StepKind kind;
  std::span<const std::uint8_t> payload;
  int ticks = 0;  // kTicks only
};

class ScriptReader {
 public:
  explicit ScriptReader(std::span<const std::uint8_t> input) : in_(input) {}

  [[nodiscard]] Setup ReadSetup() {
    Setup s;
    const std::uint8_t flags = Byte();
    const std::uint8_t sizes = Byte();
    s.loaded = flags & 0x0F;
    s.drive1SharesDrive0 = (flags & 0x10) != 0;
    for (std::size_t d = 0; d < 4; ++d) s.imageSize[d] = kImageSizes[(sizes >> (2 * d)) & 3];
    return s;
  }

  [[nodiscard]] bool AtEnd() const { return at_ >= in_.size(); }

  [[nodiscard]] Step Next() {
    const std::uint8_t control = Byte();
    const auto kind = static_cast<StepKind>(control >> 5);
    const unsigned low = control & 0x1F;
    if (kind == StepKind::kTicks) return {kind, {}, static_cast<int>(low) + 1};
    std::size_t length = low;
    if (low == 30) {
      length = 30 + Byte();
    } else if (low == 31) {
      const unsigned lo = Byte();
      length = (lo | (static_cast<unsigned>(Byte()) << 8)) % kMaxPayload;
    }
    length = std::min(length, in_.size() - std::min(at_, in_.size()));
    const auto payload = in_.subspan(at_, length);
    at_ += length;
    return {kind, payload};
  }

 private:
  std::uint8_t Byte() { return at_ < in_.size() ? in_[at_++] : 0; }

  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

class ScriptWriter {
 public:
  ScriptWriter(std::uint8_t loaded, bool drive1SharesDrive0, std::array<unsigned, 4> sizeIndex) {
    bytes.push_back(static_cast<std::uint8_t>((loaded & 0x0F) | (drive1SharesDrive0 ? 0x10 : 0)));
    std::uint8_t sizes = 0;
    for (unsigned d = 0; d < 4; ++d)
      sizes = static_cast<std::uint8_t>(sizes | ((sizeIndex[d] & 3) << (2 * d)));
    bytes.push_back(sizes);
  }

  ScriptWriter& Add(StepKind kind, std::span<const std::uint8_t> payload = {}) {
    const auto k = static_cast<std::uint8_t>(static_cast<unsigned>(kind) << 5);
    const std::size_t n = payload.size();
    if (n < 30) {
      bytes.push_back(static_cast<std::uint8_t>(k | n));
    } else if (n < 30 + 256) {
      bytes.push_back(static_cast<std::uint8_t>(k | 30));
      bytes.push_back(static_cast<std::uint8_t>(n - 30));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(k | 31));
      bytes.push_back(static_cast<std::uint8_t>(n & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  ScriptWriter& Ticks(int count) {
    bytes.push_back(static_cast<std::uint8_t>((static_cast<unsigned>(StepKind::kTicks) << 5) |
                                              ((count - 1) & 0x1F)));
    return *this;
  }

  std::vector<std::uint8_t> bytes;
};

}  // namespace dorvane::fuzz
