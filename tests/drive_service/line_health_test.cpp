// The line's counters as the command server keeps them through a scripted
// session on a fake clock, and the hints worked out from counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "drive_service/command_server.h"
#include "drive_service/line_diagnosis.h"
#include "recording_server.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Bytes;
using testing::Frame;
using testing::Pattern;
using testing::Read;
using testing::Stat;
using testing::TempDir;
using testing::Writ;
using Kind = LineHint::Kind;

// Both helpers tally the bytes they pass, apart from the server's own counting, so a test can
// compare the two sums at its end. Traffic sent through Arrive or Wait directly would be missing
// from the tally.
class LineCountersTest : public ::testing::Test, protected testing::ServerRig {
 protected:
  void Send(const Bytes& bytes) {
    bytesIn += bytes.size();
    for (const Bytes& answer : Arrive(bytes)) bytesOut += answer.size();
  }
  void Quiet(Clock::duration d) {
    for (const Bytes& answer : Wait(d)) bytesOut += answer.size();
  }

  TempDir dir;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

// The script gives each kind of block its own count and then compares totals. The four WRITs, for
// example, split into one written, two with a bad frame and one refused, so a block counted twice
// or in the wrong place shifts a number.
TEST_F(LineCountersTest, EveryKindOfBlockIsCountedOnceWhereItBelongs) {
  constexpr std::size_t kLength = 256;
  const std::string image = dir.File("one.dsk", Pattern(8 * kLength, 1));
  ASSERT_TRUE(drives.LoadImage(1, image).ok());
  server.LineOpened(now);
  const Bytes track(kLength, 0x5A);
  Bytes damaged = Frame(track);
  // The length stays right, so the frame arrives whole and fails on its checksum alone, not by
  // running into the deadline.
  damaged.back() ^= 0xFF;
  Bytes badSum = Read(1, 0, kLength);
  // Bytes 8 and 9 of the ten-byte block hold its checksum. Changing only the sum leaves command
  // and parameters valid, so the block must count under badSums and not under unknownCommands.
  badSum[8] ^= 1;

  Send(Read(1, 2, kLength));        // answered
  Send(Read(3, 0, kLength));        // empty drive: a good block, no read
  Send(Stat(0, 0));
  Send(Writ(1, 0, kLength));        // written
  Send(Frame(track));
  Send(Writ(1, 1, kLength));        // damaged frame
  Send(damaged);
  Send(Writ(1, 2, kLength));        // late frame
  // No frame follows the WRIT, so only time running out ends the wait for it. This gives the
  // second bad frame of drive 1.
  Quiet(kWriteWait);
  Send(Writ(5, 0, kLength));        // refused: empty drive
  // Taken after the refused WRIT, which still counts as a good block. The second added next
  // separates this moment from the bad blocks that follow; without it, a bad block that moved
  // lastGoodBlock could go unnoticed.
  const Clock::time_point lastGood = now;
  now += 1s;
  Send(badSum);
  Send(Block("XXXX", 0, 0));
  Send(Bytes{'R', 'E', 'A', 'D'});  // dropped after the quiet
  // Four bytes are no whole block. They count as partial only once the quiet drops them, and
  // without this wait they would run together with the next WRIT.
  Quiet(kQuietDrop);
  std::filesystem::remove(image);   // the next write to drive 1 fails

  // A reference to the live counters, not a copy: the checks after the failing write below read
  // the new values through it.
  const LineCounters& c = server.counters();
  EXPECT_EQ(c.opened, kStart);
  EXPECT_EQ(c.readBlocks, 2u);
  EXPECT_EQ(c.writBlocks, 4u);
  EXPECT_EQ(c.statBlocks, 1u);
  EXPECT_EQ(c.badSums, 1u);
  EXPECT_EQ(c.unknownCommands, 1u);
  EXPECT_EQ(c.partialBlocks, 1u);
  EXPECT_EQ(c.badFrames, 2u);
  EXPECT_EQ(c.refusedWrites, 1u);
  EXPECT_EQ(c.failedWrites, 0u);
  EXPECT_EQ(c.lastGoodBlock, lastGood);
  EXPECT_EQ(c.drives[1].reads, 1u);
  // Only the WRIT whose frame came whole counts as a write here; the damaged and the late one
  // appear under badFrames.
  EXPECT_EQ(c.drives[1].writes, 1u);
  EXPECT_EQ(c.drives[1].badFrames, 2u);
  // The READ of the empty drive is in readBlocks but served nothing, so the drive's own count
  // stays at zero.
  EXPECT_EQ(c.drives[3].reads, 0u);
  EXPECT_EQ(c.drives[5].refusedWrites, 1u);
  EXPECT_FALSE(c.lastWriteFailure);

  // The WRIT itself is accepted. The missing file shows only when the frame is to be written,
  // hence failedWrites and not refusedWrites.
  Send(Writ(1, 3, kLength));
  Send(Frame(track));
  EXPECT_EQ(c.failedWrites, 1u);
  EXPECT_EQ(c.drives[1].failedWrites, 1u);
  ASSERT_TRUE(c.lastWriteFailure);
  EXPECT_EQ(c.lastWriteFailure->drive, 1);
  EXPECT_EQ(c.lastWriteFailure->image.view(), image);
  EXPECT_EQ(c.lastWriteFailure->reason.view(), "the image was renamed or deleted since it was loaded");
  // Damaged, unknown and dropped bytes are part of these sums too.
  EXPECT_EQ(c.bytesIn, bytesIn);
  EXPECT_EQ(c.bytesOut, bytesOut);

  // Kept once the line is closed, fresh for the next one.
  server.LineClosed(now);
  EXPECT_EQ(server.counters().readBlocks, 2u);
  server.LineOpened(now);
  EXPECT_EQ(server.counters().opened, now);
  EXPECT_EQ(server.counters().bytesIn, 0u);
  EXPECT_FALSE(server.counters().lastGoodBlock);
  EXPECT_FALSE(server.counters().lastWriteFailure);
}

TEST_F(LineCountersTest, AWriteToADriveChangedDuringItsFrameIsCountedAsFailed) {
  ASSERT_TRUE(drives.LoadImage(0, dir.File("zero.dsk", Pattern(1024, 0))).ok());
  server.LineOpened(now);
  Send(Writ(0, 0, 128));
  // The change falls between the go-ahead and the frame, so a frame with a correct sum must still
  // end as a failed write. The failure then names no image.
  server.DriveChanged(0);
  Send(Frame(Bytes(128, 1)));
  ASSERT_TRUE(server.counters().lastWriteFailure);
  EXPECT_TRUE(server.counters().lastWriteFailure->image.empty());
  EXPECT_EQ(server.counters().drives[0].failedWrites, 1u);
}

// The text is UTF-8, where the last letter takes two bytes. Six bytes do not fit here, and a cut
// after five would leave half a letter, so the result falls back to four. The second text, four
// bytes long, is kept whole.
TEST(FixedText, CutsBeforeACharacterItCannotHoldWhole) {
  FixedText<6> text;
  text.Assign("abcd\xC3\xA9");  // "abcdé": five characters, six bytes
  EXPECT_EQ(text.view(), "abcd");
  text.Assign("ab\xC3\xA9");
  EXPECT_EQ(text.view(), "ab\xC3\xA9");
}

// --- The diagnosis ---

constexpr std::array<int, 3> kRates{115200, 9600, 38400};

// The function fills counters that start fresh for each case. The hints are compared as a list, so
// their order and number matter as well as their kinds.
struct DiagnosisCase {
  const char* name;
  std::function<void(LineCounters&)> counters;
  Clock::duration sinceOpen;
  std::vector<Kind> hints;
};

class Diagnosis : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(Diagnosis, GivesTheHintsThatApply) {
  LineCounters c;
  GetParam().counters(c);
  std::vector<Kind> kinds;
  for (const LineHint& h : Diagnose(c, GetParam().sinceOpen, 38400, kRates)) kinds.push_back(h.kind);
  EXPECT_EQ(kinds, GetParam().hints);
}

// Ten bytes go with each block, keeping bytesIn in step with the block count. n must not be
// negative, as the cast would turn it into a huge count.
void Good(LineCounters& c, int n) {
  c.readBlocks += static_cast<std::uint64_t>(n);
  c.bytesIn += 10u * static_cast<std::uint64_t>(n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnosis,
    ::testing::Values(
        DiagnosisCase{"FreshLine", [](LineCounters&) {}, 1s, {}},
        DiagnosisCase{"SilentPastTheWait", [](LineCounters&) {}, kSilenceHintAfter, {Kind::kSilent}},
        DiagnosisCase{"ServingWell", [](LineCounters& c) { Good(c, 500); }, 1h, {}},
        DiagnosisCase{"GarbageOnly",
                      [](LineCounters& c) {
                        c.bytesIn = 40;
                        c.badSums = 2;
                        // Bad sums and partial blocks add up: 2 + 1 = 3 with no good block is
                        // enough for the hint, while the case with two bad blocks gets none.
                        c.partialBlocks = 1;
                      },
                      1h, {Kind::kBaudRate}},
        DiagnosisCase{"UnknownLettersCountAsGarbage",
                      [](LineCounters& c) {
                        c.bytesIn = 30;
                        c.unknownCommands = 3;
                      },
                      1s, {Kind::kBaudRate}},
        DiagnosisCase{"TwoBadBlocksAreNoise",
                      [](LineCounters& c) {
                        c.bytesIn = 20;
                        c.badSums = 2;
                      },
                      1h, {}},
        DiagnosisCase{"GoodBlocksOutnumberTheBad",
                      [](LineCounters& c) {
                        Good(c, 10);
                        // Nine bad blocks would be plenty alone, but ten good ones show that the
                        // rate is right.
                        c.badSums = 9;
                      },
                      1h, {}},
        DiagnosisCase{"FramesStoppingShort",
                      [](LineCounters& c) {
                        Good(c, 20);
                        c.badFrames = 2;
                        // The 18 writes are the frames that came whole, so 2 of 20 were bad, one
                        // in ten. The next case has 2 of 100 and must stay without a hint.
                        c.drives[0].writes = 18;
                      },
                      1h, {Kind::kLosesBytes}},
        DiagnosisCase{"ARareBadFrame",
                      [](LineCounters& c) {
                        Good(c, 100);
                        c.badFrames = 2;
                        c.drives[0].writes = 98;
                      },
                      1h, {}},
        DiagnosisCase{"AWriteFailed",
                      [](LineCounters& c) {
                        Good(c, 3);
                        c.failedWrites = 1;
                        c.lastWriteFailure.emplace();
                      },
                      1h, {Kind::kWritesFail}},
        DiagnosisCase{"GarbageAndShortFrames",
                      [](LineCounters& c) {
                        c.bytesIn = 100;
                        c.badSums = 5;
                        // The two WRITs are good blocks, but five bad sums outnumber them, and
                        // both their frames failed. Both hints therefore apply, the baud rate
                        // first.
                        c.writBlocks = 2;
                        c.badFrames = 2;
                      },
                      1h, {Kind::kBaudRate, Kind::kLosesBytes}}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts are compared whole, so a change of wording in the diagnosis must be made here too.
// Taking the first hint with at() makes an empty list throw instead of being read out of bounds.
TEST(DiagnosisWords, AreTheProgramsOwn) {
  LineCounters garbled;
  garbled.bytesIn = 30;
  garbled.badSums = 3;
  EXPECT_EQ(Diagnose(LineCounters{}, 1h, 38400, kRates).at(0).text,
            "no block from the board since the port opened: check the cable, the port and that the "
            "board is on");
  // The rates are given as 115200, 9600, 38400 but must be listed in rising order.
  EXPECT_EQ(Diagnose(garbled, 1h, 38400, kRates).at(0).text,
            "the board may be running at another baud rate than 38400; the rates offered here are "
            "9600, 38400 and 115200");
  LineCounters shortFrames;
  shortFrames.bytesIn = 30;
  shortFrames.writBlocks = 3;
  shortFrames.badFrames = 3;
  EXPECT_EQ(Diagnose(shortFrames, 1h, 38400, kRates).at(0).text,
            "the line loses bytes during long transfers: try a lower rate, or check the adapter's "
            "flow-control lines");
  LineCounters failed;
  failed.bytesIn = 30;
  failed.failedWrites = 1;
  failed.lastWriteFailure.emplace();
  // Drive, image and reason are all set because the sentence is put together from the three.
  failed.lastWriteFailure->drive = 2;
  failed.lastWriteFailure->image.Assign("/srv/disks/cpm.dsk");
  failed.lastWriteFailure->reason.Assign("No space left on device");
  EXPECT_EQ(Diagnose(failed, 1h, 38400, kRates).at(0).text,
            "a write to /srv/disks/cpm.dsk in drive 2 failed: No space left on device; check the "
            "image file and the disk that holds it");
}

}  // namespace
}  // namespace dorvane
