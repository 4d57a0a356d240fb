// How a fuzzer input becomes a drive set-up and a script of bytes and time on
// the line. The fuzzer decodes it; the seed generator encodes it.
//
//   byte 0   bits 0-3: drives 0-3 loaded; bit 4: drive 1 opens drive 0's file
//   byte 1   image sizes: two bits per file 0-3, an index into kImageSizes
//   then steps, each a control byte and what its kind takes:
//     bits 7-5  the step's kind
//     bits 4-0  for kinds with a payload, its length 0-29; 30: one more byte b
//               gives 30 + b; 31: two more bytes, low first, taken modulo
//               kMaxPayload. For kWait and kWaitLate an index into kGaps; for
//               kWaitMicros bit 0 picks the unit (1 or 100 us) and bit 1 late,
//               and two more bytes, low first, give the count; for kDrive
//               0x1C-0x1F, and one more byte gives the change (DriveChange);
//               any value below 0x18, a wake-up with nothing new (kWake);
//               0x18-0x1B, the line closed (kLineClosed); for kProbe
//               0x1C-0x1F, any other value being a block with the
//               letters kLetters[value % 4] and the next four bytes as its
//               parameters (kLetteredBlock).
// A payload that runs past the end of the input is cut short. Past the
// first kMaxDriveChanges, a drive change is a wake-up, and so is a probe past
// the first kMaxProbes: each costs far more than a step (an open and a
// close, a block and every deadline), and inputs that the fuzzer keeps soon
// hold dozens. A script ends after kMaxSteps steps: the server's state is a
// block or a frame at most, and longer scripts only repeat what shorter ones
// reach, at the cost of every input that the fuzzer keeps.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace dorvane::fuzz {

// Whole tracks of 4384 bytes fit the largest: track 5 of drive 1 is its last.
inline constexpr std::array<std::size_t, 4> kImageSizes = {0, 777, 2 * 4384, 6 * 4384};
inline constexpr std::size_t kMaxPayload = 4400;  // a full frame and a little more

using Gap = std::chrono::nanoseconds;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Quiet between arrivals. Around the 10 ms that drops a partial block and the
// 5000 ms that a frame is awaited, on both sides of each and on the dot.
inline constexpr std::array<Gap, 32> kGaps = {
    Gap(0),
    Gap(1),
    microseconds(1),
    microseconds(100),
    milliseconds(1),
    milliseconds(3),
    milliseconds(5),
    milliseconds(9),
    milliseconds(10) - microseconds(1),
    milliseconds(10) - Gap(1),
    milliseconds(10),
    milliseconds(10) + Gap(1),
    milliseconds(10) + microseconds(1),
    milliseconds(11),
    milliseconds(20),
    milliseconds(100),
    milliseconds(500),
    milliseconds(1000),
    milliseconds(2500),
    milliseconds(4990),
    milliseconds(4999),
    milliseconds(5000) - microseconds(1),
    milliseconds(5000) - Gap(1),
    milliseconds(5000),
    milliseconds(5000) + Gap(1),
    milliseconds(5000) + microseconds(1),
    milliseconds(5001),
    milliseconds(5010),
    milliseconds(10000),
    milliseconds(60000),
    std::chrono::hours(1),
    std::chrono::hours(24),
};

enum class StepKind : std::uint8_t {
  kArrive = 0,       // the payload arrives now
  kWait = 1,         // time passes; each deadline on the way is met by a timer on the dot
  kWaitLate = 2,     // time passes with no timer run: the next arrival is the first to see it
  kSealedBlock = 3,  // first 8 payload bytes (zero-padded) plus their checksum arrive now
  kGoodFrame = 4,    // the payload plus its data sum arrives now
  kProbe = 5,        // time runs out every deadline, then a whole "STAT" must be answered;
                     // or kLetteredBlock
  kDrive = 6,        // a drive is unloaded or loaded with one of the four files; or kWake
  kWaitMicros = 7,   // like kWait or kWaitLate, by a count of microseconds
  // Decoded only: a timer's or the port's wake-up with no time passed and
  // nothing arrived. Drive changes are rare in real use, and each costs an
  // open and a close, so they take a fraction of kDrive's codes.
  kWake = 8,
  // Decoded only: a whole block with the right checksum, so that most steps
  // of the kind reach the server's handlers.
  kLetteredBlock = 9,
  // Decoded only: the line is gone (the port closed or lost); what comes
  // after comes on the next one.
  kLineClosed = 10,
};

inline constexpr std::array<const char*, 4> kLetters = {"READ", "WRIT", "STAT", "WSTA"};

struct Setup {
  std::uint8_t loaded = 0;  // bit d: drive d holds file d (drive 1 may hold file 0)
  bool drive1SharesDrive0 = false;
  std::array<std::size_t, 4> imageSize{};
};

// The byte after a kDrive step's control byte.
struct DriveChange {
  int drive = 0;         // bits 0-1
  int file = 0;          // bits 2-3
  bool unload = false;   // bit 4
  bool protect = false;  // bit 5: the drive's protection flips instead
  bool swap = false;     // bit 6: the drive swaps with the next (3 with 0) instead
};
// The low bits from which kDrive and kProbe mean themselves, and those of
// kDrive that close the line.
inline constexpr unsigned kRareCode = 0x1C;
inline constexpr unsigned kLineClosedCode = 0x18;
inline constexpr int kMaxDriveChanges = 4;
inline constexpr int kMaxProbes = 8;
inline constexpr int kMaxSteps = 256;

struct Step {
  StepKind kind;
  std::span<const std::uint8_t> payload;
  Gap gap{};          // kWait, kWaitLate, kWaitMicros
  bool late = false;  // no timer runs during the gap
  DriveChange change;
  const char* letters = nullptr;  // kLetteredBlock; its parameters are the payload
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
    for (std::size_t f = 0; f < 4; ++f) s.imageSize[f] = kImageSizes[(sizes >> (2 * f)) & 3];
    return s;
  }

  [[nodiscard]] bool AtEnd() const { return at_ >= in_.size() || steps_ >= kMaxSteps; }

  [[nodiscard]] Step Next() {
    ++steps_;
    const std::uint8_t control = Byte();
    const auto kind = static_cast<StepKind>(control >> 5);
    const unsigned low = control & 0x1F;
    switch (kind) {
      case StepKind::kWait:
      case StepKind::kWaitLate:
        return {.kind = kind, .gap = kGaps[low], .late = kind == StepKind::kWaitLate};
      case StepKind::kWaitMicros: {
        const unsigned lo = Byte();
        const unsigned count = lo | (static_cast<unsigned>(Byte()) << 8);
        return {.kind = kind,
                .gap = microseconds(static_cast<std::int64_t>(count) * ((low & 1) ? 100 : 1)),
                .late = (low & 2) != 0};
      }
      case StepKind::kProbe: {
        if (low >= kRareCode)
          return {.kind = ++probes_ > kMaxProbes ? StepKind::kWake : StepKind::kProbe};
        const std::size_t length = std::min<std::size_t>(4, in_.size() - std::min(at_, in_.size()));
        const auto params = in_.subspan(at_, length);
        at_ += length;
        return {.kind = StepKind::kLetteredBlock, .payload = params, .letters = kLetters[low % 4]};
      }
      case StepKind::kDrive: {
        if (low < kLineClosedCode) return {.kind = StepKind::kWake};
        if (low < kRareCode) return {.kind = StepKind::kLineClosed};
        const unsigned change = Byte();
        if (++driveChanges_ > kMaxDriveChanges) return {.kind = StepKind::kWake};
        return {.kind = kind,
                .change = {static_cast<int>(change & 3), static_cast<int>((change >> 2) & 3),
                           (change & 0x10) != 0, (change & 0x20) != 0, (change & 0x40) != 0}};
      }
      default:
        break;
    }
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
    return {.kind = kind, .payload = payload};
  }

 private:
  std::uint8_t Byte() { return at_ < in_.size() ? in_[at_++] : 0; }

  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  int steps_ = 0;
  int driveChanges_ = 0;
  int probes_ = 0;
};

class ScriptWriter {
 public:
  ScriptWriter(std::uint8_t loaded, bool drive1SharesDrive0, std::array<unsigned, 4> sizeIndex) {
    bytes.push_back(static_cast<std::uint8_t>((loaded & 0x0F) | (drive1SharesDrive0 ? 0x10 : 0)));
    std::uint8_t sizes = 0;
    for (unsigned f = 0; f < 4; ++f)
      sizes = static_cast<std::uint8_t>(sizes | ((sizeIndex[f] & 3) << (2 * f)));
    bytes.push_back(sizes);
  }

  ScriptWriter& Add(StepKind kind, std::span<const std::uint8_t> payload = {}) {
    const auto k = Kind(kind);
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
  ScriptWriter& Arrive(std::span<const std::uint8_t> payload) {
    return Add(StepKind::kArrive, payload);
  }
  // A gap of kGaps; any other ends the program.
  ScriptWriter& Wait(Gap gap, bool late = false) {
    const auto at = static_cast<std::size_t>(std::find(kGaps.begin(), kGaps.end(), gap) - kGaps.begin());
    if (at == kGaps.size()) std::abort();
    bytes.push_back(static_cast<std::uint8_t>(Kind(late ? StepKind::kWaitLate : StepKind::kWait) |
                                              (at & 0x1F)));
    return *this;
  }
  ScriptWriter& WaitMicros(unsigned count, bool hundreds = false, bool late = false) {
    bytes.push_back(static_cast<std::uint8_t>(Kind(StepKind::kWaitMicros) | (hundreds ? 1 : 0) |
                                              (late ? 2 : 0)));
    bytes.push_back(static_cast<std::uint8_t>(count & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((count >> 8) & 0xFF));
    return *this;
  }
  ScriptWriter& Probe() {
    bytes.push_back(static_cast<std::uint8_t>(Kind(StepKind::kProbe) | kRareCode));
    return *this;
  }
  // A block of kLetters[letters] with its checksum.
  ScriptWriter& Lettered(unsigned letters, std::uint16_t p1, std::uint16_t p2) {
    bytes.push_back(static_cast<std::uint8_t>(Kind(StepKind::kProbe) | (letters & 3)));
    for (const unsigned v : {p1, p2}) {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return *this;
  }
  ScriptWriter& Load(int drive, int file) {
    bytes.push_back(static_cast<std::uint8_t>(Kind(StepKind::kDrive) | kRareCode));
    bytes.push_back(static_cast<std::uint8_t>((drive & 3) | ((file & 3) << 2)));
    return *this;
  }
  ScriptWriter& Unload(int drive) {
    bytes.push_back(static_cast<std::uint8_t>(Kind(StepKind::kDrive) | kRareCode));
    bytes.push_back(static_cast<std::uint8_t>((drive & 3) | 0x10));
    return *this;
  }
  ScriptWriter& CloseLine() {
    bytes.push_back(static_cast<std::uint8_t>(Kind(StepKind::kDrive) | kLineClosedCode));
    return *this;
  }
  ScriptWriter& Wake() {
    bytes.push_back(Kind(StepKind::kDrive));
    return *this;
  }

  std::vector<std::uint8_t> bytes;

 private:
  static std::uint8_t Kind(StepKind kind) {
    return static_cast<std::uint8_t>(static_cast<unsigned>(kind) << 5);
  }
};

}  // namespace dorvane::fuzz
