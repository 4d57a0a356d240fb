// The board's end of the serial line, as the board simulator needs it: write
// a run of bytes at once, read against a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dorvane {

class BoardLine {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~BoardLine() = default;

  // Hands every byte to the line in one go, so a block is never split by a
  // pause of ours. False when the line has failed or would not take them.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;

  // Fills into from the line and returns the number of bytes read once it is
  // full or the deadline has passed. A line that has failed or whose far end
  // is gone reads as silent: no bytes, and the call still lasts until the
  // deadline, so callers that loop never spin.
  virtual std::size_t ReadUntil(std::span<std::uint8_t> into, Clock::time_point deadline) = 0;
};

}  // namespace dorvane
