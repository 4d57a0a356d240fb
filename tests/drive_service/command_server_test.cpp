// The command server as bytes and time: what arrives when, and what it sends
// and reports, on a clock the test moves.
#include "drive_service/command_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_server.h"
#include "temp_dir.h"
#include "wire_bytes.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <csignal>
#endif

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Bytes;
using testing::Concat;
using testing::Frame;
using testing::Hex;
using testing::Indication;
using testing::kWritGoAhead;
using testing::kWritRefused;
using testing::kWsta0;
using testing::kWsta2;
using testing::kWsta3;
using testing::Pattern;
using testing::Read;
using testing::ReadAll;
using testing::Slice;
using testing::Stat;
using testing::StatAnswer;
using testing::TempDir;
using testing::Writ;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sent = std::vector<Bytes>;
using Answer = Exchange::Answer;
using Silence = Exchange::Silence;

class CommandServerTest : public ::testing::Test, protected testing::ServerRig {
 protected:
  static constexpr std::size_t kImageSize = 20 * kMaxTrackLength;

  std::string LoadPattern(int drive, std::size_t size = kImageSize) {
    const auto path = dir.File("drive" + std::to_string(drive) + ".dsk", Pattern(size, drive));
    EXPECT_TRUE(drives.LoadImage(drive, path).ok());
    return path;
  }

  TempDir dir;
};

// --- Framing, in time ---

TEST_F(CommandServerTest, BlockInTwoPartsWithinTheQuietIsAnsweredAtItsTenthByte) {
  LoadPattern(0);
  const Bytes stat = Stat(0, 0);
  EXPECT_THAT(Arrive(Slice(stat, 0, 3)), IsEmpty());
  EXPECT_TRUE(server.Busy());
  EXPECT_EQ(server.NextDeadline(), now + kQuietDrop);
  EXPECT_THAT(Wait(kQuietDrop - 1ms), IsEmpty());
  EXPECT_THAT(Arrive(Slice(stat, 3, 7)), ElementsAre(StatAnswer(1)));
  EXPECT_FALSE(server.Busy());
  EXPECT_EQ(server.NextDeadline(), std::nullopt);
}

TEST_F(CommandServerTest, QuietIsCountedFromTheLastByteNotTheFirst) {
  const Bytes stat = Stat(0, 0);
  for (std::size_t i = 0; i + 1 < stat.size(); ++i) {
    EXPECT_THAT(Arrive(Slice(stat, i, 1)), IsEmpty());
    Wait(9ms);
  }
  EXPECT_THAT(Arrive(Slice(stat, 9, 1)), ElementsAre(StatAnswer(0)));
}

TEST_F(CommandServerTest, QuietOfTenMillisecondsDropsAPartialBlock) {
  const Bytes stat = Stat(0, 0);
  Arrive(Slice(stat, 0, 3));
  EXPECT_THAT(Wait(kQuietDrop), IsEmpty());
  EXPECT_FALSE(server.Busy());
  ASSERT_EQ(events.exchanges.size(), 1u);
  EXPECT_EQ(events.exchanges[0].silence, Silence::kPartialBlock);
  EXPECT_EQ(events.exchanges[0].partialBytes, 3);
  // Had the 3 bytes been kept, these 10 would be out of step.
  EXPECT_THAT(Arrive(stat), ElementsAre(StatAnswer(0)));
}

TEST_F(CommandServerTest, TwentyFiveBytesAtOnceGiveTwoAnswersAndThePartialIsDroppedLater) {
  const Sent sent = Arrive(Concat({Stat(1, 0), Stat(2, 0), Bytes(5, 0x53)}));
  EXPECT_THAT(sent, ElementsAre(StatAnswer(0), StatAnswer(0)));
  EXPECT_THAT(events.indications, ElementsAre(Indication{1, 0, 0}, Indication{2, 0, 0}));
  EXPECT_TRUE(server.Busy());
  EXPECT_EQ(server.NextDeadline(), now + kQuietDrop);
  Wait(kQuietDrop - 1ms);
  EXPECT_TRUE(server.Busy());
  Wait(1ms);
  EXPECT_FALSE(server.Busy());
  ASSERT_EQ(events.exchanges.size(), 3u);
  EXPECT_EQ(events.exchanges[2].partialBytes, 5);
  EXPECT_EQ(SinceStart(events.exchanges[2].ended), kQuietDrop);
}

TEST_F(CommandServerTest, FramingRecoversAfterGarbageAndAQuietGap) {
  LoadPattern(0);
  // Three extra bytes put the STAT out of step: nothing of it is answered.
  EXPECT_THAT(Arrive(Concat({Hex("FF 00 13"), Stat(0, 7)})), IsEmpty());
  EXPECT_THAT(Wait(kQuietDrop), IsEmpty());
  EXPECT_THAT(Arrive(Stat(0, 7)), ElementsAre(StatAnswer(1)));
}

TEST_F(CommandServerTest, IdleServerHasNoDeadline) {
  EXPECT_EQ(server.NextDeadline(), std::nullopt);
  Arrive(Stat(0, 0));
  EXPECT_EQ(server.NextDeadline(), std::nullopt);
  EXPECT_FALSE(server.Busy());
}

// --- Blocks that get no answer ---

TEST_F(CommandServerTest, DropsBadChecksumUnknownAndLowerCaseLetters) {
  LoadPattern(0);
  Bytes badSum = Read(0, 1, 100);
  badSum[9] = static_cast<std::uint8_t>(badSum[9] + 8);  // +0x0800: low byte still matches
  for (const Bytes& block : {badSum, Block("read", 0x0001, 100), Block("WSTA", 0, 0),
                             Block("XYZW", 0, 0)})
    EXPECT_THAT(Arrive(block), IsEmpty());
  EXPECT_THAT(events.indications, IsEmpty());
  std::vector<Silence> silences;
  for (const Exchange& x : events.exchanges) silences.push_back(x.silence);
  EXPECT_THAT(silences, ElementsAre(Silence::kBadSum, Silence::kUnknownCommand,
                                    Silence::kUnknownCommand, Silence::kUnknownCommand));
}

// --- READ ---

TEST_F(CommandServerTest, ReadSendsTrackFrameAndShowsDrive) {
  const auto path = LoadPattern(1);
  const auto image = ReadAll(path);
  EXPECT_THAT(Arrive(Read(1, 5, 4384)), ElementsAre(Frame(Slice(image, 5 * 4384, 4384))));
  EXPECT_THAT(events.indications, ElementsAre(Indication{1, 255, 5}));
}

struct UnservedRead {
  const char* name;
  int drive, track, length;
  bool indicated;  // lamps change although no frame is sent
  Silence silence;
};

class UnservedReads : public CommandServerTest,
                      public ::testing::WithParamInterface<UnservedRead> {};

TEST_P(UnservedReads, SendNothing) {
  LoadPattern(0);
  const auto& c = GetParam();
  EXPECT_THAT(Arrive(Read(c.drive, c.track, c.length)), IsEmpty());
  EXPECT_EQ(events.indications.size(), c.indicated ? 1u : 0u);
  ASSERT_EQ(events.exchanges.size(), 1u);
  EXPECT_EQ(events.exchanges[0].answer, Answer::kSilent);
  EXPECT_EQ(events.exchanges[0].silence, c.silence);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnservedReads,
    ::testing::Values(UnservedRead{"EmptySlot", 2, 0, 4384, false, Silence::kEmptyDrive},
                      UnservedRead{"TooLong", 0, 0, 4385, false, Silence::kTooLong},
                      UnservedRead{"BeyondEnd", 0, 20, 4384, true, Silence::kShortImage},
                      // starts 20 bytes before the end of the image
                      UnservedRead{"StraddlesEnd", 0, 20, 4383, true, Silence::kShortImage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandServerTest, ReadOfFullLengthTrackAtLimitIsServed) {
  LoadPattern(0);
  const Sent sent = Arrive(Read(0, 19, 4384));  // the last whole track
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 4386u);
}

TEST_F(CommandServerTest, ReadOfLengthZeroSendsEmptyFrame) {
  LoadPattern(0);
  EXPECT_THAT(Arrive(Read(0, 40, 0)), ElementsAre(Hex("00 00")));
  EXPECT_THAT(events.indications, ElementsAre(Indication{0, 255, 40}));
}

// --- WRIT ---

struct RefusedWrite {
  const char* name;
  int drive, length;
};

class RefusedWrites : public CommandServerTest,
                      public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedWrites, AnswerStatusOneAtOnceAndAwaitNoFrame) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  EXPECT_THAT(Arrive(Writ(GetParam().drive, 1, GetParam().length)), ElementsAre(kWritRefused));
  EXPECT_FALSE(server.Busy());
  // What follows is a block, not a frame.
  EXPECT_THAT(Arrive(Stat(0, 0)), ElementsAre(StatAnswer(1)));
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_THAT(events.indications, ElementsAre(Indication{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedWrites,
                         ::testing::Values(RefusedWrite{"EmptySlot", 3, 4384},
                                           RefusedWrite{"TooLong", 0, 4385}),
                         [](const auto& info) { return std::string(info.param.name); });

// A master disk: the board hears the empty slot's refusal, so it sends no
// frame, and the image keeps every byte; reads and STAT go on as before.
TEST_F(CommandServerTest, ProtectedDriveRefusesWritesAndKeepsItsImage) {
  const auto path = LoadPattern(1);
  const auto before = ReadAll(path);
  ASSERT_TRUE(drives.SetProtected(1, true).ok());
  EXPECT_THAT(Arrive(Writ(1, 2, 4384)), ElementsAre(kWritRefused));
  EXPECT_FALSE(server.AwaitingFrame());
  ASSERT_FALSE(events.exchanges.empty());
  EXPECT_EQ(events.exchanges.back().answer, Answer::kRefused);
  EXPECT_TRUE(events.exchanges.back().writeProtected);
  // A board that sends its frame all the same has it taken as blocks, which
  // write nothing.
  Arrive(Frame(Pattern(4384, 9)));
  Wait(kQuietDrop);
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_THAT(Arrive(Stat(1, 0)), ElementsAre(StatAnswer(2)));
  const Bytes track(before.begin() + 8768, before.begin() + 8768 + 4384);
  EXPECT_THAT(Arrive(Read(1, 2, 4384)), ElementsAre(Frame(track)));

  // Taken off, the drive is written again.
  ASSERT_TRUE(drives.SetProtected(1, false).ok());
  EXPECT_THAT(Arrive(Writ(1, 2, 4384)), ElementsAre(kWritGoAhead));
  EXPECT_FALSE(events.exchanges.back().writeProtected);
}

// The session holds a protection back until the frame is in; should one
// come during it all the same, the track is not written.
TEST_F(CommandServerTest, ProtectionDuringTheFrameLeavesTheImageAndGetsStatusThree) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  EXPECT_THAT(Arrive(Writ(0, 1, 4384)), ElementsAre(kWritGoAhead));
  ASSERT_TRUE(drives.SetProtected(0, true).ok());
  EXPECT_THAT(Arrive(Frame(Pattern(4384, 3))), ElementsAre(kWsta3));
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(CommandServerTest, GoodWriteInPiecesReplacesExactlyTheTrack) {
  const auto path = LoadPattern(0);
  auto expected = ReadAll(path);
  const Bytes track = Pattern(4384, 77);
  std::copy(track.begin(), track.end(), expected.begin() + 8768);
  const Bytes frame = Frame(track);

  EXPECT_THAT(Arrive(Writ(0, 2, 4384)), ElementsAre(kWritGoAhead));
  EXPECT_TRUE(server.AwaitingFrame());
  // Gaps within a frame are no quiet: only the frame's deadline counts.
  EXPECT_THAT(Arrive(Slice(frame, 0, 1)), IsEmpty());
  Wait(2000ms);
  EXPECT_THAT(Arrive(Slice(frame, 1, 3000)), IsEmpty());
  Wait(2000ms);
  EXPECT_THAT(Arrive(Slice(frame, 3001, frame.size() - 3001)), ElementsAre(kWsta0));
  EXPECT_FALSE(server.Busy());
  EXPECT_EQ(ReadAll(path), expected);
  EXPECT_THAT(events.indications, IsEmpty());
}

TEST_F(CommandServerTest, WriteBeyondEndExtendsImage) {
  const auto path = LoadPattern(0, 1000);
  const Bytes track = Pattern(100, 3);
  Arrive(Writ(0, 30, 100));
  EXPECT_THAT(Arrive(Frame(track)), ElementsAre(kWsta0));
  const auto image = ReadAll(path);
  ASSERT_EQ(image.size(), 3100u);
  EXPECT_TRUE(std::equal(track.begin(), track.end(), image.begin() + 3000));
}

TEST_F(CommandServerTest, FrameWithWrongSumGivesStatusTwo) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  Bytes frame = Frame(Pattern(4384, 1));
  frame[4385] ^= 0x01;
  Arrive(Writ(0, 2, 4384));
  EXPECT_THAT(Arrive(frame), ElementsAre(kWsta2));
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(CommandServerTest, WriteOfLengthZeroTakesTwoByteFrame) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  Arrive(Writ(0, 4, 0));
  EXPECT_THAT(Arrive(Hex("00 00")), ElementsAre(kWsta0));
  EXPECT_EQ(ReadAll(path), before);
}

// The frame's last byte just before and after the deadline, counted from the
// go-ahead however late the frame begins. What decides is whether the bytes
// were taken before a look at the line found nothing: bytes that waited while
// the program was held up arrived in time.
struct FrameTiming {
  const char* name;
  std::chrono::milliseconds lastByteAt;
  bool quietLookFirst;  // a read found nothing at lastByteAt, before the bytes
  Sent atLastByte;
  bool written;
};

class FrameDeadline : public CommandServerTest, public ::testing::WithParamInterface<FrameTiming> {};

TEST_P(FrameDeadline, IsFiveSecondsFromTheGoAhead) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  const Bytes frame = Frame(Pattern(4384, 5));
  Wait(3ms);  // the block's own arrival is not the mark; the go-ahead is
  const Clock::time_point goAhead = now;
  ASSERT_THAT(Arrive(Writ(0, 1, 4384)), ElementsAre(kWritGoAhead));
  EXPECT_EQ(server.NextDeadline(), goAhead + kWriteWait);
  Wait(4000ms);
  Arrive(Slice(frame, 0, 4000));
  Sent sent;
  if (GetParam().quietLookFirst) {
    sent = Wait(goAhead + GetParam().lastByteAt - now);
    Arrive(Slice(frame, 4000, frame.size() - 4000));
  } else {
    now = goAhead + GetParam().lastByteAt;
    sent = Arrive(Slice(frame, 4000, frame.size() - 4000));
  }
  EXPECT_EQ(sent, GetParam().atLastByte);
  EXPECT_FALSE(server.AwaitingFrame());
  EXPECT_EQ(ReadAll(path) != before, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDeadline,
    ::testing::Values(FrameTiming{"LastByteAt4999", 4999ms, false, {kWsta0}, true},
                      // At 5000 ms the deadline has come first; the late 386
                      // bytes are blocks, none of them valid.
                      FrameTiming{"QuietAt5000ThenTheRest", 5000ms, true, {kWsta2}, false},
                      // The program was stopped for seconds; the frame had
                      // come whole and waited in the line.
                      FrameTiming{"TakenAfterAStallOf6s", 6000ms, false, {kWsta0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The program is held up (stopped, or busy elsewhere) between the two halves
// of a block that the line delivered 2 ms apart: the second half is taken
// late, and the block is whole all the same.
TEST_F(CommandServerTest, ABlockHalfTakenBeforeAStallIsWholeAfterIt) {
  for (const auto stall : {5ms, 20ms, 50ms, 200ms}) {
    const Bytes stat = Stat(0, 0);
    EXPECT_THAT(Arrive(Slice(stat, 0, 5)), IsEmpty());
    now += stall;
    EXPECT_THAT(Arrive(Slice(stat, 5, 5)), ElementsAre(StatAnswer(0))) << stall.count() << " ms";
    EXPECT_FALSE(server.Busy());
  }
}

TEST_F(CommandServerTest, FrameThatStopsShortGetsStatusTwoAtTheDeadlineAndLateBytesAreBlocks) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  // Where the frame goes on after the deadline, its bytes happen to form a
  // STAT block: taken as one, it is answered.
  Bytes data = Pattern(4384, 1);
  const Bytes stat = Stat(0, 0);
  std::copy(stat.begin(), stat.end(), data.begin() + 1000);
  const Bytes frame = Frame(data);

  Arrive(Writ(0, 2, 4384));
  EXPECT_THAT(Arrive(Slice(frame, 0, 1000)), IsEmpty());
  EXPECT_THAT(Wait(kWriteWait - 1ms), IsEmpty());
  EXPECT_TRUE(server.AwaitingFrame());
  EXPECT_THAT(Wait(1ms), ElementsAre(kWsta2));
  EXPECT_FALSE(server.Busy());
  EXPECT_EQ(ReadAll(path), before);

  EXPECT_THAT(Arrive(Slice(frame, 1000, 10)), ElementsAre(StatAnswer(1)));
  const std::size_t exchanges = events.exchanges.size();
  Arrive(Slice(frame, 1010, frame.size() - 1010));
  EXPECT_EQ(events.exchanges.size() - exchanges, (frame.size() - 1010) / 10) << "blocks of ten";
  EXPECT_EQ(ReadAll(path), before);
}

// The image in the drive is unloaded, or replaced, while its frame is
// awaited: the frame, good as it is, goes to no file, and the board is told
// the track was not written in full.
struct DriveChange {
  const char* name;
  bool reload;
};

class DriveChangedDuringFrame : public CommandServerTest,
                                public ::testing::WithParamInterface<DriveChange> {};

TEST_P(DriveChangedDuringFrame, WritesNothingAndAnswersStatusThree) {
  const auto first = LoadPattern(0);
  const auto second = dir.File("second.dsk", Pattern(kImageSize, 9));
  const auto firstBefore = ReadAll(first);
  const auto secondBefore = ReadAll(second);
  const Bytes frame = Frame(Pattern(4384, 33));

  Arrive(Writ(0, 2, 4384));
  Arrive(Slice(frame, 0, 100));
  drives.UnloadImage(0);
  server.DriveChanged(0);
  if (GetParam().reload) {
    ASSERT_TRUE(drives.LoadImage(0, second).ok());
    server.DriveChanged(0);
  }
  EXPECT_THAT(Arrive(Slice(frame, 100, frame.size() - 100)), ElementsAre(kWsta3));
  drives.CloseAllImages();
  EXPECT_EQ(ReadAll(first), firstBefore);
  EXPECT_EQ(ReadAll(second), secondBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveChangedDuringFrame,
                         ::testing::Values(DriveChange{"Unloaded", false},
                                           DriveChange{"Reloaded", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandServerTest, ChangeOfAnotherDriveLeavesTheAwaitedFrameAlone) {
  const auto path = LoadPattern(0);
  LoadPattern(1);
  Arrive(Writ(0, 2, 100));
  drives.UnloadImage(1);
  server.DriveChanged(1);
  const Bytes track = Pattern(100, 4);
  EXPECT_THAT(Arrive(Frame(track)), ElementsAre(kWsta0));
  EXPECT_TRUE(std::equal(track.begin(), track.end(), ReadAll(path).begin() + 200));
}

#ifndef _WIN32
// A file-size limit makes the system take only part of the track, as a full
// disk would.
TEST_F(CommandServerTest, ImageTakingFewerBytesGivesStatusThree) {
  LoadPattern(0, 1000);
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1500;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        Arrive(Writ(0, 1, 1000));  // bytes 1000..1999: only 500 fit
        const bool ok = Arrive(Frame(Pattern(1000, 9))) == Sent{kWsta3} && !server.Busy();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

#ifdef __linux__
// The process's own memory at address 0 fails every read and write with an
// I/O error: to the board that is a track not there, and a write not taken.
TEST_F(CommandServerTest, ImageFailingInTheSystemAnswersAsAShortOne) {
  if (!drives.LoadImage(0, "/proc/self/mem").ok()) GTEST_SKIP() << "cannot open /proc/self/mem here";
  EXPECT_THAT(Arrive(Read(0, 0, 16)), IsEmpty());
  ASSERT_EQ(events.exchanges.size(), 1u);
  EXPECT_EQ(events.exchanges[0].silence, Silence::kShortImage);
  EXPECT_THAT(Arrive(Writ(0, 0, 16)), ElementsAre(kWritGoAhead));
  EXPECT_THAT(Arrive(Frame(Pattern(16, 3))), ElementsAre(kWsta3));
}
#endif

// --- STAT ---

TEST_F(CommandServerTest, StatShowsRequestAndAnswersLoadedMask) {
  LoadPattern(0);
  LoadPattern(2);
  EXPECT_THAT(Arrive(Stat(0x0101, 5)), ElementsAre(Hex("53 54 41 54 00 00 05 00 41 01")));
  EXPECT_THAT(events.indications, ElementsAre(Indication{1, 256, 5}));
}

TEST_F(CommandServerTest, StatForDriveBeyondSlotsIsAnswered) {
  LoadPattern(0);
  EXPECT_THAT(Arrive(Stat(200, 65535)), ElementsAre(StatAnswer(1)));
  EXPECT_THAT(events.indications, ElementsAre(Indication{200, 0, 65535}));
}

// --- The trace: one record for each block served or dropped ---

TEST_F(CommandServerTest, EveryBlockServedOrDroppedLeavesOneRecord) {
  LoadPattern(1, 10 * 512);
  Bytes badSum = Stat(0, 0);
  badSum[8] ^= 1;

  const Bytes stat = Stat(0x0101, 7);
  Arrive(Slice(stat, 0, 4));                 // begins at 0
  Wait(1ms);
  Arrive(Slice(stat, 4, 6));                 // answered at 1
  Arrive(Read(1, 3, 512));                   // at 1
  Arrive(Read(2, 3, 512));                   // empty drive
  Arrive(Writ(2, 0, 512));                   // refused
  Wait(1ms);
  Arrive(Writ(1, 4, 512));                   // at 2: go-ahead, then the frame
  Wait(30ms);
  Arrive(Frame(Pattern(512, 8)));            // at 32
  Arrive(badSum);
  Arrive(Slice(Stat(0, 0), 0, 4));           // at 32, dropped at 42
  Wait(kQuietDrop);

  struct Seen {
    std::string command;
    Answer answer;
    Silence silence;
    int drive, track, length, status;
    long long began, ended;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const Exchange& x : events.exchanges)
    seen.push_back({std::string(x.command.begin(), x.command.end()), x.answer, x.silence, x.drive,
                    x.track, x.length, x.status, SinceStart(x.began).count(),
                    SinceStart(x.ended).count()});
  EXPECT_THAT(seen, ElementsAre(Seen{"STAT", Answer::kStat, Silence::kNone, 1, 7, 0, 0b10, 0, 1},
                                Seen{"READ", Answer::kFrame, Silence::kNone, 1, 3, 512, 0, 1, 1},
                                Seen{"READ", Answer::kSilent, Silence::kEmptyDrive, 2, 3, 512, 0, 1, 1},
                                Seen{"WRIT", Answer::kRefused, Silence::kNone, 2, 0, 512, 1, 1, 1},
                                Seen{"WRIT", Answer::kWriteStatus, Silence::kNone, 1, 4, 512, 0, 2, 32},
                                Seen{"STAT", Answer::kSilent, Silence::kBadSum, 0, 0, 0, 0, 32, 32},
                                Seen{"STAT", Answer::kSilent, Silence::kPartialBlock, 0, 0, 0, 0, 32, 42}));
  EXPECT_EQ(events.exchanges.back().partialBytes, 4);
}

}  // namespace
}  // namespace dorvane
