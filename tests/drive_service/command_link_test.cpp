/*
 * Pins the wire format of command blocks and data frames to fixed bytes. A block is four letters,
 * two 16-bit parameters and a 16-bit sum of those eight bytes, each number low byte first; a frame
 * is the track's bytes followed by their sum in the same form. Golden blocks are checked both as
 * built and as received, so the two directions cannot drift apart together unnoticed.
 */
#include "drive_service/command_link.h"

#include <gtest/gtest.h>

#include "wire_bytes.h"

namespace dorvane {
namespace {

using testing::Bytes;
using testing::Hex;

Bytes Of(const CommandBlock& b) { return Bytes(b.bytes.begin(), b.bytes.end()); }

struct GoldenBlock {
  const char* name;
  const char* letters;
  std::uint16_t param1, param2;
  const char* hex;
};

class GoldenBlocks : public ::testing::TestWithParam<GoldenBlock> {};

TEST_P(GoldenBlocks, BuildGivesTheBytesAndTheBytesAreAccepted) {
  const GoldenBlock& g = GetParam();
  EXPECT_EQ(Of(CommandBlock::Build(g.letters, g.param1, g.param2)), Hex(g.hex));

  CommandBlock received;
  const Bytes wire = Hex(g.hex);
  std::copy(wire.begin(), wire.end(), received.bytes.begin());
  EXPECT_TRUE(received.Valid());
  EXPECT_TRUE(received.Is(g.letters));
  EXPECT_EQ(received.param1(), g.param1);
  EXPECT_EQ(received.param2(), g.param2);
}

// In the first case the letters add up to 0x11C and the parameter bytes to 0x46: 0x162, sent as 62
// 01. The lambda turns each name into part of a test name, so names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Wire, GoldenBlocks,
    ::testing::Values(
        GoldenBlock{"ReadDrive1Track5", "READ", 0x1005, 4384, "52 45 41 44 05 10 20 11 62 01"},
        GoldenBlock{"WritAccepted", "WRIT", 0, 0, "57 52 49 54 00 00 00 00 46 01"},
        GoldenBlock{"WritRefused", "WRIT", 1, 0, "57 52 49 54 01 00 00 00 47 01"},
        GoldenBlock{"Wsta0", "WSTA", 0, 0, "57 53 54 41 00 00 00 00 3F 01"},
        GoldenBlock{"Wsta2", "WSTA", 2, 0, "57 53 54 41 02 00 00 00 41 01"},
        GoldenBlock{"Wsta3", "WSTA", 3, 0, "57 53 54 41 03 00 00 00 42 01"},
        GoldenBlock{"StatSlots0And2", "STAT", 0, 5, "53 54 41 54 00 00 05 00 41 01"}),
    [](const auto& info) { return std::string(info.param.name); });

// The hex must spell exactly ten bytes, as the copy does not check the room in the block.
CommandBlock FromHex(const char* hex) {
  CommandBlock b;
  const Bytes wire = Hex(hex);
  std::copy(wire.begin(), wire.end(), b.bytes.begin());
  return b;
}

TEST(CommandBlock, ChecksumMustMatchTheWholeField) {
  // Correct low byte, high byte 0x09 instead of 0x01.
  EXPECT_FALSE(FromHex("52 45 41 44 05 10 20 11 62 09").Valid());
  EXPECT_FALSE(FromHex("52 45 41 44 05 10 20 11 63 01").Valid());
}

TEST(CommandBlock, LettersAreComparedExactlyInCapitals) {
  // The sum covers whatever letters are given, so a lower-case block is valid and only Is turns it
  // down.
  const CommandBlock lower = CommandBlock::Build("read", 0x1005, 4384);
  EXPECT_TRUE(lower.Valid());
  EXPECT_FALSE(lower.Is(kRead));
}

TEST(CommandBlock, LayoutIsTenBytesWithNoPadding) {
  EXPECT_EQ(sizeof(CommandBlock), 10u);
  EXPECT_EQ(alignof(CommandBlock), 1u);
}

// The drive takes the top four bits and the track the lower twelve: 1 * 4096 + 5 = 0x1005.
TEST(DriveTrack, PackingOfDriveAndTrack) {
  EXPECT_EQ(PackDriveTrack(15, 4095), 0xFFFF);
  EXPECT_EQ(PackDriveTrack(0, 0), 0x0000);
  EXPECT_EQ(PackDriveTrack(1, 5), 0x1005);
  EXPECT_EQ(DriveOf(0xFFFF), 15);
  EXPECT_EQ(TrackOf(0xFFFF), 4095);
  EXPECT_EQ(DriveOf(0x1005), 1);
  EXPECT_EQ(TrackOf(0x1005), 5);
  // On the wire: byte 4 = track bits 7..0, byte 5 = drive * 16 + track bits 11..8.
  EXPECT_EQ(Of(CommandBlock::Build(kRead, PackDriveTrack(3, 0x2AB), 0))[4], 0xAB);
  EXPECT_EQ(Of(CommandBlock::Build(kRead, PackDriveTrack(3, 0x2AB), 0))[5], 0x32);
}

TEST(DataFrame, SumOfLongTrackKeepsLow16Bits) {
  // 4384 bytes of 0xFF add up to 0x110EE0, of which 0x0EE0 is kept. The frame already has room for
  // the sum, which is written over its last two bytes.
  std::vector<std::uint8_t> frame(kMaxTrackLength + 2, 0xFF);
  AppendDataSum(frame, kMaxTrackLength);
  EXPECT_EQ(frame[kMaxTrackLength], 0xE0);
  EXPECT_EQ(frame[kMaxTrackLength + 1], 0x0E);
  EXPECT_TRUE(FrameGood(frame, kMaxTrackLength));
}

TEST(DataFrame, EmptyTrackIsTwoZeroBytes) {
  std::vector<std::uint8_t> frame{0xAA, 0xAA};
  AppendDataSum(frame, 0);
  EXPECT_EQ(frame, Hex("00 00"));
  EXPECT_TRUE(FrameGood(frame, 0));
}

TEST(DataFrame, AcceptsOnlyExactLengthAndMatchingSum) {
  const Bytes good = Hex("01 02 03 06 00");
  EXPECT_TRUE(FrameGood(good, 3));
  EXPECT_FALSE(FrameGood(Hex("01 02 03 06"), 3));        // short
  EXPECT_FALSE(FrameGood(Hex("01 02 03 06 00 00"), 3));  // long
  EXPECT_FALSE(FrameGood(Hex("01 02 03 07 00"), 3));     // low byte wrong
  EXPECT_FALSE(FrameGood(Hex("01 02 03 06 01"), 3));     // high byte wrong
}

}  // namespace
}  // namespace dorvane
