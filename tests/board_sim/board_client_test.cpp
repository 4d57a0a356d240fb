/*
 * Runs BoardClient and the scenario runners built on it against a serving session, over a
 * pseudo-terminal rather than a scripted line. The fixture owns the whole chain: image files in a
 * temporary folder, the session on the pty, and the client's line on the pty's master side. Each
 * test loads its images, calls Start, then talks through the client. Tests that inspect the
 * server's record or an image file call Stop first, so that the session is no longer at work on
 * them.
 */
#include "board_sim/board_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board_sim/pty_board_line.h"
#include "board_sim/scenarios.h"
#include "served_pty.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::Pattern;
using testing::ReadAll;
using testing::TempDir;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

class BoardAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.pty.ok()); }

  std::string LoadImage(int drive, const std::string& name, const Bytes& contents) {
    const std::string path = dir.File(name, contents);
    served.LoadImage(drive, path);
    return path;
  }
  void Start() { ASSERT_TRUE(served.Start()); }

  // The order of these members matters: line takes its descriptor from served and client refers to
  // line, so each must be built after the one it uses and destroyed before it.
  TempDir dir;
  testing::ServedPty served;
  FdBoardLine line{served.pty.master()};
  BoardClient client{line};
};

// The mask has one bit per drive, so images in drives 0 and 2 give 1 + 4 = 5. The call itself
// names drive 1, which is empty: the mask still comes back, and the activity shows the drive, head
// and track asked for.
TEST_F(BoardAgainstServer, StatAnswersTheLoadedSlotMask) {
  LoadImage(0, "a.dsk", Pattern(1024));
  LoadImage(2, "c.dsk", Pattern(1024));
  Start();
  const BoardExchange e = client.Stat(1, 1, 5);
  ASSERT_TRUE(e.ok()) << OutcomeName(e.outcome);
  EXPECT_EQ(e.value, 5);
  EXPECT_GT(e.roundTrip.count(), 0);
  served.Stop();
  EXPECT_THAT(served.activities(),
              Contains(AllOf(Field(&DriveActivity::drive, 1), Field(&DriveActivity::headLoaded, true),
                             Field(&DriveActivity::track, 5))));
}

TEST_F(BoardAgainstServer, ReadRangeMatchesTheReference) {
  constexpr std::size_t kLength = 4384;
  const Bytes image = Pattern(6 * kLength);
  LoadImage(1, "b.dsk", image);
  Start();
  const Report report = RunRead(client, 1, {1, 5}, kLength, std::span<const std::uint8_t>(image));
  EXPECT_EQ(report.ExitCode(), kExitGood) << report.Text();
  EXPECT_EQ(report.exchanges(), 5);
  ASSERT_TRUE(report.RoundTrips("READ").has_value());
  EXPECT_LE(report.RoundTrips("READ")->min, report.RoundTrips("READ")->max);
}

TEST_F(BoardAgainstServer, ReferenceThatDiffersIsAMismatch) {
  constexpr std::size_t kLength = 256;
  const Bytes image = Pattern(4 * kLength);
  LoadImage(0, "a.dsk", image);
  Bytes reference = image;
  // Byte 785 of the reference, which is byte 17 of track 3; the report must give the place within
  // the track.
  reference[3 * kLength + 17] ^= 0x40;
  Start();
  const Report report = RunRead(client, 0, {0, 3}, kLength, std::span<const std::uint8_t>(reference));
  EXPECT_EQ(report.ExitCode(), kExitMismatch) << report.Text();
  EXPECT_EQ(report.mismatches(), 1);
  EXPECT_EQ(report.timeouts(), 0);
  EXPECT_THAT(report.Text(), HasSubstr("drive 0 track 3: mismatch: 1 bytes differ, first at byte 17"));
}

TEST_F(BoardAgainstServer, WriteAndReadBackChangeExactlyThoseTracks) {
  constexpr std::size_t kLength = 512;
  const Bytes before = Pattern(8 * kLength, 3);
  const std::string path = LoadImage(3, "d.dsk", before);
  Start();
  const Report report = RunWrite(client, 3, {2, 4}, kLength, 7);
  EXPECT_EQ(report.ExitCode(), kExitGood) << report.Text();
  EXPECT_EQ(report.exchanges(), 6);  // three writes, three reads
  served.Stop();

  const Bytes after = ReadAll(path);
  ASSERT_EQ(after.size(), before.size());
  // Tracks 0, 1 and 5 to 7 must keep their old bytes, so a write that lands at a wrong offset
  // fails here even when its own read-back agreed.
  for (int t = 0; t < 8; ++t) {
    const auto at = static_cast<std::ptrdiff_t>(t * kLength);
    const Bytes track(after.begin() + at, after.begin() + at + static_cast<std::ptrdiff_t>(kLength));
    const Bytes want = t >= 2 && t <= 4 ? TrackPattern(7, t, kLength)
                                        : Bytes(before.begin() + at,
                                                before.begin() + at + static_cast<std::ptrdiff_t>(kLength));
    EXPECT_EQ(track, want) << "track " << t;
  }
}

TEST_F(BoardAgainstServer, EmptySlotReadTimesOutAndWriteIsRefused) {
  LoadImage(0, "a.dsk", Pattern(1024));
  Start();
  // An empty slot gives no answer to a read, so each of the two tracks costs a full reply
  // time-out; 200 ms keeps that short. The 258 bytes awaited are 256 of data and a two-byte sum.
  BoardClient quick(line, {.reply = 200ms});
  const Report reads = RunRead(quick, 2, {0, 1}, 256, std::nullopt);
  EXPECT_EQ(reads.ExitCode(), kExitTimeout) << reads.Text();
  EXPECT_EQ(reads.timeouts(), 2);
  EXPECT_THAT(reads.Text(), HasSubstr("drive 2 track 0: time-out (0 of 258 bytes came)"));

  const BoardExchange write = quick.WriteTrack(2, 0, Bytes(256, 0xE5));
  EXPECT_EQ(write.outcome, Outcome::kRefused);
  EXPECT_EQ(write.value, 1);
  // The line is still in step afterwards.
  EXPECT_TRUE(quick.Stat(0, 0, 0).ok());
}

TEST_F(BoardAgainstServer, QuietGapBetweenRawChunksDropsAPartialBlock) {
  LoadImage(0, "a.dsk", Pattern(1024));
  Start();
  const auto stat = CommandBlock::Build(kStat, 0, 0);
  // The first chunk is "STA", a block cut short. Were it kept through the 300 ms of quiet, the
  // next chunk's bytes would complete it wrongly and the good "STAT" would be lost. The reply's
  // sum checks by hand: the letters add up to 0x013C, the mask adds 1, and 0x013D goes out low
  // byte first as 3D 01.
  const std::vector<Bytes> chunks{Bytes{0x53, 0x54, 0x41}, Bytes(stat.bytes.begin(), stat.bytes.end())};
  const Report report = RunRaw(client, chunks, 300ms);
  EXPECT_THAT(report.Text(), HasSubstr("received 10 bytes"));
  EXPECT_THAT(report.Text(), HasSubstr("53 54 41 54 00 00 01 00 3D 01"));
  EXPECT_THAT(report.Text(), HasSubstr("\"STAT\" param1 0, param2 1"));
}

}  // namespace
}  // namespace dorvane
