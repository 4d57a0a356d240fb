// Faults on the line and under the image files, each checked for the one thing
// that matters to the board's user: no track lost, none corrupted.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <random>

#include "drive_service/command_server.h"
#include "recording_server.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Bytes;
using testing::Concat;
using testing::Frame;
using testing::Hex;
using testing::kWritGoAhead;
using testing::kWsta0;
using testing::kWsta2;
using testing::kWsta3;
using testing::Pattern;
using testing::RandomBytes;
using testing::Read;
using testing::ReadAll;
using testing::Slice;
using testing::StatAnswer;
using testing::TempDir;
using testing::Writ;
using Sent = std::vector<Bytes>;

class FaultTest : public ::testing::Test, protected testing::ServerRig {
 protected:
  TempDir dir;
};

// --- Garbage between valid blocks ---

struct GarbageCase {
  const char* name;
  Bytes garbage;
  bool asFrame;  // sent as the frame of an accepted WRIT instead of as blocks
};

constexpr std::size_t kTrack = 1024;

Bytes WithChecksumPlus0800(Bytes block) {
  block[9] = static_cast<std::uint8_t>(block[9] + 8);
  return block;
}

class GarbageBetweenBlocks : public FaultTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageBetweenBlocks, LaterBlocksAreAnsweredAndNoImageByteChanges) {
  const Bytes original = Pattern(12 * kTrack, 4);
  const auto path = dir.File("disk.dsk", original);
  ASSERT_TRUE(drives.LoadImage(0, path).ok());
  ASSERT_TRUE(drives.LoadImage(1, path).ok());
  const Bytes track3 = Frame(Slice(original, 3 * kTrack, kTrack));

  EXPECT_EQ(Arrive(Read(0, 3, kTrack)), Sent{track3});

  const GarbageCase& c = GetParam();
  if (c.asFrame) {
    EXPECT_EQ(Arrive(Writ(1, 2, kTrack)), Sent{kWritGoAhead});
    Sent sent = Arrive(c.garbage);
    // A short frame is given up at its deadline.
    for (Bytes& b : Wait(kWriteWait)) sent.push_back(std::move(b));
    EXPECT_EQ(sent, Sent{kWsta2});
  } else {
    EXPECT_EQ(Arrive(c.garbage), Sent{}) << "garbage was answered";
  }
  EXPECT_EQ(Wait(kQuietDrop), Sent{}) << "garbage was answered";

  EXPECT_EQ(Arrive(Read(1, 3, kTrack)), Sent{track3});
  EXPECT_EQ(Arrive(Block(kStat, 0, 0)), Sent{StatAnswer(0b11)});
  EXPECT_EQ(ReadAll(path), original);
}

const Bytes kGoodFrame = Frame(Pattern(kTrack, 9));
Bytes BadSumFrame() {
  Bytes f = kGoodFrame;
  f.back() ^= 0x01;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarbageBetweenBlocks,
    ::testing::Values(GarbageCase{"StrayByte", Hex("00"), false},
                      // A whole, valid WRIT three bytes out of step must not be acted on.
                      GarbageCase{"WritOutOfStep",
                                  Concat({Hex("FF 00 13"), Writ(0, 1, kTrack), kGoodFrame}), false},
                      GarbageCase{"NineBytesOfABlock", Slice(Writ(0, 1, kTrack), 0, 9), false},
                      GarbageCase{"WritWithChecksumPlus0800",
                                  Concat({WithChecksumPlus0800(Writ(0, 1, kTrack)), kGoodFrame}),
                                  false},
                      GarbageCase{"LowerCaseWrit",
                                  Concat({Block("writ", PackDriveTrack(0, 1), kTrack), kGoodFrame}),
                                  false},
                      GarbageCase{"WstaFromTheBoard", Block(kWsta, 0, 0), false},
                      GarbageCase{"FrameWithoutWrit", kGoodFrame, false},
                      GarbageCase{"RandomBurst", RandomBytes(997, 7), false},
                      GarbageCase{"ShortFrame", Slice(kGoodFrame, 0, 1000), true},
                      GarbageCase{"FrameWithWrongSum", BadSumFrame(), true},
                      GarbageCase{"RandomFrame", RandomBytes(kTrack + 2, 8), true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The image file vanishes or is replaced while loaded ---

#ifndef _WIN32
struct PathChange {
  const char* name;
  std::function<void(const std::string& path, const TempDir& dir)> change;
  std::function<void(const std::string& path)> expectAtPath;
};

class ImagePathChanged : public FaultTest, public ::testing::WithParamInterface<PathChange> {};

// POSIX lets a file be unlinked or renamed over while open; the open file
// lives on, nameless or under no path of its own, so a write to it would be
// lost with it. Writes are refused, and reads go on from the open file.
// (Windows refuses both while the image is loaded.)
TEST_P(ImagePathChanged, WritesAreRefusedAndReadsServedFromTheOpenFile) {
  const Bytes original = Pattern(8 * 512, 1);
  const auto path = dir.File("disk.dsk", original);
  ASSERT_TRUE(drives.LoadImage(0, path).ok());
  GetParam().change(path, dir);

  EXPECT_EQ(Arrive(Read(0, 3, 512)), Sent{Frame(Slice(original, 3 * 512, 512))});
  EXPECT_EQ(Arrive(Concat({Writ(0, 5, 512), Frame(Pattern(512, 77))})),
            (Sent{kWritGoAhead, kWsta3}));
  EXPECT_EQ(Arrive(Read(0, 5, 512)), Sent{Frame(Slice(original, 5 * 512, 512))});
  EXPECT_EQ(Arrive(Block(kStat, 0, 0)), Sent{StatAnswer(1)});

  GetParam().expectAtPath(path);
}

const Bytes kReplacement = Pattern(3000, 200);

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePathChanged,
    ::testing::Values(
        PathChange{"Unlinked",
                   [](const std::string& path, const TempDir&) { std::filesystem::remove(path); },
                   [](const std::string& path) {
                     EXPECT_FALSE(std::filesystem::exists(path)) << "the image was created anew";
                   }},
        PathChange{"ReplacedByRename",
                   [](const std::string& path, const TempDir& dir) {
                     std::filesystem::rename(dir.File("new.dsk", kReplacement), path);
                   },
                   [](const std::string& path) {
                     EXPECT_EQ(ReadAll(path), kReplacement) << "the new file was written to";
                   }}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// --- A long run of valid exchanges against a model of the images ---

// Portable across standard libraries, as RandomBytes.
class Dice {
 public:
  explicit Dice(unsigned seed) : rng_(seed) {}
  std::size_t Below(std::size_t n) { return rng_() % n; }
  bool OneIn(std::size_t n) { return Below(n) == 0; }

 private:
  std::mt19937 rng_;
};

TEST_F(FaultTest, LongRandomRunAgreesWithAModelOfTheImages) {
  // Drives 0 and 1 share a file; drive 3 starts empty and grows.
  std::array<Bytes, 3> model = {Pattern(40 * 4384, 1), Pattern(10'000, 2), Bytes{}};
  std::array<std::string, 3> paths;
  for (std::size_t f = 0; f < model.size(); ++f)
    paths[f] = dir.File("image" + std::to_string(f) + ".dsk", model[f]);
  constexpr std::array<std::size_t, 4> kFileOf = {0, 0, 1, 2};
  for (int d = 0; d < 4; ++d) ASSERT_TRUE(drives.LoadImage(d, paths[kFileOf[d]]).ok());

  constexpr std::array<std::size_t, 8> kLengths = {0, 1, 128, 256, 1000, 4096, 4383, 4384};
  Dice dice(20240601);
  int served = 0, unserved = 0, writes = 0;
  for (int i = 0; i < 3000; ++i) {
    const int drive = static_cast<int>(dice.Below(4));
    Bytes& image = model[kFileOf[drive]];
    // Mostly near the start, some past the end, a few at the last track number.
    const bool far = dice.OneIn(50);
    const int track = far ? 4095 : static_cast<int>(dice.Below(60));
    const std::size_t length = far             ? dice.Below(17)
                               : dice.OneIn(3) ? 1 + dice.Below(4384)
                                               : kLengths[dice.Below(8)];
    const std::size_t offset = static_cast<std::size_t>(track) * length;
    const bool write = dice.OneIn(2);

    const Bytes block = write ? Writ(drive, track, length) : Read(drive, track, length);
    Bytes frame;
    Sent expected;
    if (write) {
      const Bytes data = RandomBytes(length, static_cast<unsigned>(i));
      frame = Frame(data);
      expected = {kWritGoAhead, kWsta0};
      if (length > 0) {
        if (image.size() < offset + length) image.resize(offset + length, 0);
        std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
      }
      ++writes;
    } else if (offset + length <= image.size()) {
      expected = {Frame(Slice(image, offset, length))};
      ++served;
    } else {
      ++unserved;  // past the end: no answer
    }

    // The block and its frame come as one run of bytes, or cut anywhere
    // into pieces with gaps shorter than the quiet that drops a block.
    const Bytes bytes = Concat({block, frame});
    Sent sent;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t piece = dice.OneIn(3) ? 1 + dice.Below(bytes.size() - at) : bytes.size() - at;
      for (Bytes& b : Arrive(Slice(bytes, at, piece))) sent.push_back(std::move(b));
      at += piece;
      Wait(std::chrono::microseconds(dice.Below(9'999)));
    }
    ASSERT_TRUE(sent == expected) << "exchange " << i << ": " << (write ? "WRIT" : "READ")
                                  << " drive " << drive << " track " << track << " length "
                                  << length;
    ASSERT_FALSE(server.Busy());
  }

  drives.CloseAllImages();
  for (std::size_t f = 0; f < model.size(); ++f)
    EXPECT_TRUE(ReadAll(paths[f]) == model[f]) << paths[f] << " differs from the model";
  // The mix reached every kind of exchange.
  EXPECT_GT(writes, 1000);
  EXPECT_GT(served, 500);
  EXPECT_GT(unserved, 10);
}

}  // namespace
}  // namespace dorvane
