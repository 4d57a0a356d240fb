/*
 * Builds and checks the 10-byte command blocks and the summed track frames of the serial line.
 * Build and Valid both rely on BlockChecksum, and AppendDataSum and FrameGood on DataSum, so the
 * writing and checking sides must change together, as must their low-byte-first order.
 */
#include "drive_service/command_link.h"

#include <algorithm>
#include <numeric>

namespace dorvane {

std::uint16_t BlockChecksum(std::span<const std::uint8_t, kBlockSize> block) {
  return static_cast<std::uint16_t>(std::accumulate(block.begin(), block.begin() + 8, 0u));
}

bool CommandBlock::Valid() const { return checksum() == BlockChecksum(bytes); }

CommandBlock CommandBlock::Build(std::string_view letters, std::uint16_t param1,
                                 std::uint16_t param2) {
  CommandBlock block;
  // Letters past the fourth are dropped; a shorter command leaves zero bytes, since the block
  // starts zeroed.
  std::copy_n(letters.begin(), std::min<std::size_t>(letters.size(), 4), block.bytes.begin());
  block.bytes[4] = static_cast<std::uint8_t>(param1 & 0xFF);
  block.bytes[5] = static_cast<std::uint8_t>(param1 >> 8);
  block.bytes[6] = static_cast<std::uint8_t>(param2 & 0xFF);
  block.bytes[7] = static_cast<std::uint8_t>(param2 >> 8);
  const std::uint16_t sum = BlockChecksum(block.bytes);
  block.bytes[8] = static_cast<std::uint8_t>(sum & 0xFF);
  block.bytes[9] = static_cast<std::uint8_t>(sum >> 8);
  return block;
}

std::uint16_t DataSum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : data) sum += b;
  // A full 4384-byte track sums to at most 1117920, so only this cast wraps: 65537 becomes 1.
  return static_cast<std::uint16_t>(sum);
}

void AppendDataSum(std::span<std::uint8_t> frame, std::size_t length) {
  const std::uint16_t sum = DataSum(frame.first(length));
  frame[length] = static_cast<std::uint8_t>(sum & 0xFF);
  frame[length + 1] = static_cast<std::uint8_t>(sum >> 8);
}

bool FrameGood(std::span<const std::uint8_t> frame, std::size_t length) {
  // This test comes first because both sum bytes are indexed below.
  if (frame.size() != length + 2) return false;
  const std::uint16_t sent = static_cast<std::uint16_t>(frame[length] | (frame[length + 1] << 8));
  return sent == DataSum(frame.first(length));
}

}  // namespace dorvane
