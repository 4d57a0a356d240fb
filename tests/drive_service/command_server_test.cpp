#include "drive_service/command_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_serial_link.h"
#include "recording_display.h"
#include "temp_dir.h"
#include "wire_bytes.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <csignal>
#endif

namespace dorvane {
namespace {

using testing::Block;
using testing::Bytes;
using testing::Concat;
using testing::Frame;
using testing::Read;
using testing::Stat;
using testing::Writ;
using testing::FakeSerialLink;
using testing::Hex;
using testing::Indication;
using testing::Pattern;
using testing::ReadAll;
using testing::RecordingDisplay;
using testing::Switched;
using testing::TempDir;
using testing::Wrote;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Bytes kWritGoAhead = Hex("57 52 49 54 00 00 00 00 46 01");
const Bytes kWritRefused = Hex("57 52 49 54 01 00 00 00 47 01");
const Bytes kWsta0 = Hex("57 53 54 41 00 00 00 00 3F 01");
const Bytes kWsta2 = Hex("57 53 54 41 02 00 00 00 41 01");
const Bytes kWsta3 = Hex("57 53 54 41 03 00 00 00 42 01");

class CommandServerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kImageSize = 20 * kMaxTrackLength;

  std::string LoadPattern(int drive, std::size_t size = kImageSize) {
    const auto path = dir.File("drive" + std::to_string(drive) + ".dsk", Pattern(size, drive));
    EXPECT_FALSE(drives.LoadImage(drive, path));
    return path;
  }

  TempDir dir;
  DriveTable drives;
  FakeSerialLink link;
  RecordingDisplay display;
  CommandServer server{drives, link, display};
};

// --- Framing ---

TEST_F(CommandServerTest, BlockSplitThreeThenSevenIsHandledOnSecondTick) {
  LoadPattern(0);
  const Bytes stat = Stat(0, 0);
  link.Arrive(std::span(stat).first(3));
  server.Tick();
  EXPECT_EQ(server.rxCount, 3);
  EXPECT_THAT(link.writes(), IsEmpty());
  link.Arrive(std::span(stat).subspan(3));
  server.Tick();
  EXPECT_EQ(server.rxCount, 0);
  EXPECT_THAT(link.writes(), ElementsAre(Block(kStat, 0, 1)));
}

TEST_F(CommandServerTest, QuietTickDropsPartialBlock) {
  const Bytes stat = Stat(0, 0);
  link.Arrive(std::span(stat).first(3));
  server.Tick();
  server.Tick();  // nothing arrives
  EXPECT_EQ(server.rxCount, 0);
  link.Arrive(stat);
  server.Tick();
  EXPECT_THAT(link.writes(), ElementsAre(Block(kStat, 0, 0)));
}

TEST_F(CommandServerTest, TwentyFiveBytesAtOnceGiveOneBlockPerTick) {
  link.Arrive(Concat({Stat(1, 0), Stat(2, 0), Bytes(5, 0x53)}));
  server.Tick();
  EXPECT_EQ(link.writes().size(), 1u);
  server.Tick();
  EXPECT_EQ(link.writes().size(), 2u);
  server.Tick();  // the last 5 bytes start a third block
  EXPECT_EQ(server.rxCount, 5);
  server.Tick();  // quiet: dropped
  EXPECT_EQ(server.rxCount, 0);
  EXPECT_EQ(link.writes().size(), 2u);
  EXPECT_THAT(display.indications, ElementsAre(Indication{1, 0, 0}, Indication{2, 0, 0}));
}

TEST_F(CommandServerTest, FramingRecoversAfterGarbageAndAQuietTick) {
  LoadPattern(0);
  link.Arrive(Concat({Hex("FF 00 13"), Stat(0, 7)}));  // three extra bytes
  server.Tick();
  server.Tick();
  server.Tick();
  EXPECT_THAT(link.writes(), IsEmpty());
  link.Arrive(Stat(0, 7));
  server.Tick();
  EXPECT_THAT(link.writes(), ElementsAre(Block(kStat, 0, 1)));
}

TEST_F(CommandServerTest, ReportsPendingPortErrorOnEveryTickFirst) {
  server.Tick();
  server.Tick();
  EXPECT_EQ(display.portErrorChecks, 2);
}

// --- Blocks that get no answer ---

TEST_F(CommandServerTest, DropsBadChecksumUnknownAndLowerCaseLetters) {
  LoadPattern(0);
  Bytes badSum = Read(0, 1, 100);
  badSum[9] = static_cast<std::uint8_t>(badSum[9] + 8);  // +0x0800: low byte still matches
  for (const Bytes& block : {badSum, Block("read", 0x0001, 100), Block("WSTA", 0, 0),
                             Block("XYZW", 0, 0)}) {
    link.Arrive(block);
    server.Tick();
  }
  EXPECT_THAT(link.events, IsEmpty());
  EXPECT_THAT(display.indications, IsEmpty());
}

// --- READ ---

TEST_F(CommandServerTest, ReadSendsTrackFrameAndShowsDrive) {
  const auto path = LoadPattern(1);
  link.Arrive(Read(1, 5, 4384));
  server.Tick();
  const auto image = ReadAll(path);
  const Bytes track(image.begin() + 5 * 4384, image.begin() + 6 * 4384);
  EXPECT_THAT(link.events, ElementsAre(Wrote(Frame(track))));
  EXPECT_THAT(display.indications, ElementsAre(Indication{1, 255, 5}));
}

struct UnservedRead {
  const char* name;
  int drive, track, length;
  bool indicated;  // lamps change although no frame is sent
};

class UnservedReads : public CommandServerTest,
                      public ::testing::WithParamInterface<UnservedRead> {};

TEST_P(UnservedReads, SendNothing) {
  LoadPattern(0);
  const auto& c = GetParam();
  link.Arrive(Read(c.drive, c.track, c.length));
  server.Tick();
  EXPECT_THAT(link.events, IsEmpty());
  EXPECT_EQ(display.indications.size(), c.indicated ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnservedReads,
    ::testing::Values(UnservedRead{"EmptySlot", 2, 0, 4384, false},
                      UnservedRead{"TooLong", 0, 0, 4385, false},
                      UnservedRead{"BeyondEnd", 0, 20, 4384, true},
                      // starts 20 bytes before the end of the image
                      UnservedRead{"StraddlesEnd", 0, 20, 4383, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandServerTest, ReadOfFullLengthTrackAtLimitIsServed) {
  LoadPattern(0);
  link.Arrive(Read(0, 19, 4384));  // the last whole track
  server.Tick();
  ASSERT_EQ(link.writes().size(), 1u);
  EXPECT_EQ(link.writes()[0].size(), 4386u);
}

TEST_F(CommandServerTest, ReadOfLengthZeroSendsEmptyFrame) {
  LoadPattern(0);
  link.Arrive(Read(0, 40, 0));
  server.Tick();
  EXPECT_THAT(link.writes(), ElementsAre(Hex("00 00")));
  EXPECT_THAT(display.indications, ElementsAre(Indication{0, 255, 40}));
}

// --- WRIT ---

struct RefusedWrite {
  const char* name;
  int drive, length;
};

class RefusedWrites : public CommandServerTest,
                      public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedWrites, AnswerStatusOneAtOnceWithoutSwitchingTimeouts) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  link.Arrive(Writ(GetParam().drive, 1, GetParam().length));
  link.ArriveDuringTrackWait(Bytes(10, 0));  // must not be awaited
  server.Tick();
  EXPECT_THAT(link.events, ElementsAre(Wrote(kWritRefused)));
  EXPECT_EQ(link.timeouts(), LinkTimeouts::pollTimeouts);
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_THAT(display.indications, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedWrites,
                         ::testing::Values(RefusedWrite{"EmptySlot", 3, 4384},
                                           RefusedWrite{"TooLong", 0, 4385}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandServerTest, GoodWriteReplacesExactlyTheTrack) {
  const auto path = LoadPattern(0);
  auto expected = ReadAll(path);
  const Bytes track = Pattern(4384, 77);
  std::copy(track.begin(), track.end(), expected.begin() + 8768);

  link.Arrive(Writ(0, 2, 4384));
  link.ArriveDuringTrackWait(Frame(track));
  server.Tick();

  EXPECT_THAT(link.events,
              ElementsAre(Switched(LinkTimeouts::trackWaitTimeouts), Wrote(kWritGoAhead),
                          Wrote(kWsta0), Switched(LinkTimeouts::pollTimeouts)));
  EXPECT_EQ(ReadAll(path), expected);
  EXPECT_THAT(display.indications, IsEmpty());
}

TEST_F(CommandServerTest, WriteBeyondEndExtendsImage) {
  const auto path = LoadPattern(0, 1000);
  const Bytes track = Pattern(100, 3);
  link.Arrive(Writ(0, 30, 100));
  link.ArriveDuringTrackWait(Frame(track));
  server.Tick();
  EXPECT_EQ(link.writes().back(), kWsta0);
  const auto image = ReadAll(path);
  ASSERT_EQ(image.size(), 3100u);
  EXPECT_TRUE(std::equal(track.begin(), track.end(), image.begin() + 3000));
}

TEST_F(CommandServerTest, ShortFrameGivesStatusTwoAndLateBytesAreBlocks) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  const Bytes frame = Frame(Pattern(4384, 1));
  link.Arrive(Writ(0, 2, 4384));
  link.ArriveDuringTrackWait(std::span(frame).first(1000));
  link.ArriveAfterTrackWait(Stat(0, 0));  // late: read as a command block
  server.Tick();
  EXPECT_THAT(link.events,
              ElementsAre(Switched(LinkTimeouts::trackWaitTimeouts), Wrote(kWritGoAhead),
                          Wrote(kWsta2), Switched(LinkTimeouts::pollTimeouts)));
  EXPECT_EQ(ReadAll(path), before);

  server.Tick();
  EXPECT_EQ(link.writes().back(), Block(kStat, 0, 1));
}

TEST_F(CommandServerTest, FrameWithWrongSumGivesStatusTwo) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  Bytes frame = Frame(Pattern(4384, 1));
  frame[4385] ^= 0x01;
  link.Arrive(Writ(0, 2, 4384));
  link.ArriveDuringTrackWait(frame);
  server.Tick();
  EXPECT_EQ(link.writes().back(), kWsta2);
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(CommandServerTest, WriteOfLengthZeroTakesTwoByteFrame) {
  const auto path = LoadPattern(0);
  const auto before = ReadAll(path);
  link.Arrive(Writ(0, 4, 0));
  link.ArriveDuringTrackWait(Hex("00 00"));
  server.Tick();
  EXPECT_EQ(link.writes().back(), kWsta0);
  EXPECT_EQ(ReadAll(path), before);
}

#ifndef _WIN32
// A file-size limit makes the system take only part of the track, as a full
// disk would.
TEST_F(CommandServerTest, ImageTakingFewerBytesGivesStatusThree) {
  const auto path = LoadPattern(0, 1000);
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1500;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        link.Arrive(Writ(0, 1, 1000));  // bytes 1000..1999: only 500 fit
        link.ArriveDuringTrackWait(Frame(Pattern(1000, 9)));
        server.Tick();
        const bool ok = link.writes().back() == kWsta3 &&
                        link.timeouts() == LinkTimeouts::pollTimeouts;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// --- STAT ---

TEST_F(CommandServerTest, StatShowsRequestAndAnswersLoadedMask) {
  LoadPattern(0);
  LoadPattern(2);
  link.Arrive(Stat(0x0101, 5));
  server.Tick();
  EXPECT_THAT(display.indications, ElementsAre(Indication{1, 256, 5}));
  EXPECT_THAT(link.events, ElementsAre(Wrote(Hex("53 54 41 54 00 00 05 00 41 01"))));
}

TEST_F(CommandServerTest, StatForDriveBeyondSlotsIsAnswered) {
  LoadPattern(0);
  link.Arrive(Stat(200, 65535));
  server.Tick();
  EXPECT_THAT(display.indications, ElementsAre(Indication{200, 0, 65535}));
  EXPECT_THAT(link.writes(), ElementsAre(Block(kStat, 0, 1)));
}

}  // namespace
}  // namespace dorvane
