// Faults on the line and under the image files, each checked for the one thing
// that matters to the board's user: no track lost, none corrupted.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <random>

#include "drive_service/command_server.h"
#include "fake_serial_link.h"
#include "recording_display.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using testing::Block;
using testing::Bytes;
using testing::Concat;
using testing::Frame;
using testing::Read;
using testing::Writ;
using testing::FakeSerialLink;
using testing::Hex;
using testing::Pattern;
using testing::ReadAll;
using testing::RecordingDisplay;
using testing::TempDir;

const Bytes kWritGoAhead = Hex("57 52 49 54 00 00 00 00 46 01");
const Bytes kWsta0 = Hex("57 53 54 41 00 00 00 00 3F 01");
const Bytes kWsta2 = Hex("57 53 54 41 02 00 00 00 41 01");

Bytes Slice(const Bytes& bytes, std::size_t at, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

class FaultTest : public ::testing::Test {
 protected:
  // Ticks once and returns what the server sent in that tick.
  std::vector<Bytes> Exchange() {
    link.events.clear();
    server.Tick();
    return link.writes();
  }
  std::vector<Bytes> Exchange(const Bytes& arriving) {
    link.Arrive(arriving);
    return Exchange();
  }
  // Ticks until the line is empty, then once more with nothing arriving;
  // returns everything sent meanwhile.
  std::vector<Bytes> DrainThenQuietTick() {
    std::vector<Bytes> sent;
    while (link.pending() > 0)
      for (Bytes& b : Exchange()) sent.push_back(std::move(b));
    for (Bytes& b : Exchange()) sent.push_back(std::move(b));
    return sent;
  }

  TempDir dir;
  DriveTable drives;
  FakeSerialLink link;
  RecordingDisplay display;
  CommandServer server{drives, link, display};
};

// --- Garbage between valid blocks ---

struct GarbageCase {
  const char* name;
  Bytes garbage;
  bool asFrame;  // sent as the frame of an accepted WRIT instead of as blocks
};

constexpr std::size_t kTrack = 1024;

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes WithChecksumPlus0800(Bytes block) {
  block[9] = static_cast<std::uint8_t>(block[9] + 8);
  return block;
}

class GarbageBetweenBlocks : public FaultTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageBetweenBlocks, LaterBlocksAreAnsweredAndNoImageByteChanges) {
  const Bytes original = Pattern(12 * kTrack, 4);
  const auto path = dir.File("disk.dsk", original);
  ASSERT_FALSE(drives.LoadImage(0, path));
  ASSERT_FALSE(drives.LoadImage(1, path));
  const Bytes track3 = Frame(Slice(original, 3 * kTrack, kTrack));
  const Bytes statAnswer = Block(kStat, 0, 0b11);

  EXPECT_EQ(Exchange(Read(0, 3, kTrack)), std::vector<Bytes>{track3});

  const GarbageCase& c = GetParam();
  if (c.asFrame) {
    link.ArriveDuringTrackWait(c.garbage);
    EXPECT_EQ(Exchange(Writ(1, 2, kTrack)), (std::vector<Bytes>{kWritGoAhead, kWsta2}));
  } else {
    link.Arrive(c.garbage);
  }
  EXPECT_EQ(DrainThenQuietTick(), std::vector<Bytes>{}) << "garbage was answered";

  EXPECT_EQ(Exchange(Read(1, 3, kTrack)), std::vector<Bytes>{track3});
  EXPECT_EQ(Exchange(Block(kStat, 0, 0)), std::vector<Bytes>{statAnswer});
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
// lives on, nameless or under no path of its own. (Windows refuses both while
// the image is loaded.)
TEST_P(ImagePathChanged, ServingGoesOnAgainstTheOpenFile) {
  const Bytes original = Pattern(8 * 512, 1);
  const auto path = dir.File("disk.dsk", original);
  ASSERT_FALSE(drives.LoadImage(0, path));
  GetParam().change(path, dir);

  EXPECT_EQ(Exchange(Read(0, 3, 512)), std::vector<Bytes>{Frame(Slice(original, 3 * 512, 512))});

  const Bytes written = Pattern(512, 77);
  link.ArriveDuringTrackWait(Frame(written));
  EXPECT_EQ(Exchange(Writ(0, 5, 512)), (std::vector<Bytes>{kWritGoAhead, kWsta0}));
  EXPECT_EQ(Exchange(Read(0, 5, 512)), std::vector<Bytes>{Frame(written)})
      << "the write went elsewhere";
  EXPECT_EQ(Exchange(Block(kStat, 0, 0)), std::vector<Bytes>{Block(kStat, 0, 1)});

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

// Portable across standard libraries: the engine's output is fixed by the
// standard, its distributions are not.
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
  for (int d = 0; d < 4; ++d) ASSERT_FALSE(drives.LoadImage(d, paths[kFileOf[d]]));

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
    std::vector<Bytes> expected;
    if (write) {
      const Bytes data = RandomBytes(length, static_cast<unsigned>(i));
      link.ArriveDuringTrackWait(Frame(data));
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

    // Now and then the block comes in two ticks, cut anywhere.
    if (dice.OneIn(4)) {
      const std::size_t cut = 1 + dice.Below(kBlockSize - 1);
      ASSERT_TRUE(Exchange(Slice(block, 0, cut)).empty());
      link.Arrive(Slice(block, cut, kBlockSize - cut));
    } else {
      link.Arrive(block);
    }
    const std::vector<Bytes> sent = Exchange();
    ASSERT_TRUE(sent == expected) << "exchange " << i << ": " << (write ? "WRIT" : "READ")
                                  << " drive " << drive << " track " << track << " length "
                                  << length;
    ASSERT_EQ(link.timeouts(), LinkTimeouts::pollTimeouts);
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
