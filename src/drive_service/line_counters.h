// What the line has carried since it was opened, counted by the command
// server as it serves: plain numbers in fixed storage, so counting costs no
// allocation and a copy can cross to a view as it is.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

using Clock = std::chrono::steady_clock;

// Text kept without allocating: cut at N - 1 bytes, never inside a UTF-8
// character.
template <std::size_t N>
class FixedText {
 public:
  void Assign(std::string_view text) {
    std::size_t n = std::min(text.size(), N - 1);
    if (n < text.size())
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::copy_n(text.begin(), n, chars_.begin());
    size_ = n;
  }
  [[nodiscard]] std::string_view view() const { return {chars_.data(), size_}; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  std::array<char, N> chars_{};
  std::size_t size_ = 0;
};

struct DriveCounters {
  std::uint64_t reads = 0;          // "READ" answered with the track
  std::uint64_t writes = 0;         // "WSTA" 0: the track written
  std::uint64_t badFrames = 0;      // "WSTA" 2: frame late, short or damaged
  std::uint64_t failedWrites = 0;   // "WSTA" 3
  std::uint64_t refusedWrites = 0;  // "WRIT" 1
};

// The latest write that failed, as the user should hear of it.
struct WriteFailure {
  int drive = 0;
  FixedText<256> image;   // the image's path; empty when the drive changed
  FixedText<256> reason;  // the system's words
};

struct LineCounters {
  Clock::time_point opened{};
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  // Blocks with a good sum, by kind.
  std::uint64_t readBlocks = 0;
  std::uint64_t writBlocks = 0;
  std::uint64_t statBlocks = 0;
  std::uint64_t badSums = 0;
  std::uint64_t unknownCommands = 0;
  std::uint64_t partialBlocks = 0;  // dropped after a quiet line
  std::uint64_t badFrames = 0;
  std::uint64_t failedWrites = 0;
  std::uint64_t refusedWrites = 0;
  std::optional<Clock::time_point> lastGoodBlock;
  std::array<DriveCounters, 16> drives{};
  std::optional<WriteFailure> lastWriteFailure;

  [[nodiscard]] std::uint64_t goodBlocks() const { return readBlocks + writBlocks + statBlocks; }
  // Blocks that were no block at all: what a wrong rate makes of the line.
  [[nodiscard]] std::uint64_t garbledBlocks() const { return badSums + unknownCommands + partialBlocks; }
};

// One line that sums the counters up, for a log or a tool's report:
// "line: 120 READ, 30 WRIT, 4 STAT; 0 bad sums, ... ; 1.2 MB in, 540 kB out".
[[nodiscard]] std::string LineSummary(const LineCounters& counters);

}  // namespace dorvane
