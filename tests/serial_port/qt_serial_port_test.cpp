#include "serial_port/qt_serial_port.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <termios.h>
#include <thread>

#include "fake_serial_link.h"
#include "line_settings.h"
#include "pty_pair.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::PtyPair;

TEST(BaudTable, OddOrderAndFallback) {
  const std::vector<std::pair<int, qint32>> cases{
      {0, 403200}, {1, 460800}, {2, 230400}, {3, 76800}, {4, 57600},
      {5, 38400},  {6, 19200},  {7, 9600},   {-1, 403200}, {8, 403200}};
  for (const auto& [index, rate] : cases) EXPECT_EQ(BaudRateForIndex(index), rate) << index;
  EXPECT_STREQ(kBaudTable[0].text, "403.2K");
  EXPECT_STREQ(kBaudTable[7].text, "9.6K");
}

TEST(DevicePath, NameBelowDev) {
  EXPECT_EQ(DevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(DevicePath("pts/3"), "/dev/pts/3");
}

class PortOnPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  PtyPair pty;
  QtSerialPort port;
};

TEST_F(PortOnPty, OpensWithLineSettingsAtEveryRateOfTheTable) {
  for (const BaudChoice& choice : kBaudTable) {
    ASSERT_TRUE(port.Open(pty.portName(), choice.rate)) << choice.text;
    const testing::LineSettings t = testing::ReadLineSettings(pty.slavePath());
    EXPECT_EQ(t.speed, static_cast<unsigned>(choice.rate)) << choice.text;
    EXPECT_EQ(t.cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(t.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.iflag & (IXON | IXOFF | ISTRIP | INPCK), 0u);
    port.Close();
  }
}

TEST_F(PortOnPty, OpenIsExclusive) {
  ASSERT_TRUE(port.Open(pty.portName(), 460800));
  QtSerialPort second;
  EXPECT_FALSE(second.Open(pty.portName(), 460800));
  port.Close();
  EXPECT_TRUE(second.Open(pty.portName(), 460800));  // released at once
}

TEST_F(PortOnPty, MissingPortFailsAndStaysClosed) {
  EXPECT_FALSE(port.Open("pts/99999", 403200));
  EXPECT_FALSE(port.Open("", 403200));
  EXPECT_FALSE(port.IsOpen());
  std::uint8_t buf[10];
  EXPECT_EQ(port.Read(buf), 0u);
  port.Write(Bytes{1, 2, 3});  // unnoticed
}

TEST_F(PortOnPty, PollReadTakesWhatTheSystemHoldsWithoutAnEventLoop) {
  ASSERT_TRUE(port.Open(pty.portName(), 460800));
  std::uint8_t buf[10];
  EXPECT_EQ(port.Read(buf), 0u);  // nothing yet: returns at once

  pty.Send(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  std::this_thread::sleep_for(50ms);  // in the system's buffer, not Qt's
  ASSERT_EQ(port.Read(std::span(buf).first(3)), 3u);
  EXPECT_EQ(buf[2], 2);
  ASSERT_EQ(port.Read(buf), 10u);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(port.Read(buf), 2u);
}

TEST_F(PortOnPty, TrackWaitReturnsOnceAllBytesAreThere) {
  ASSERT_TRUE(port.Open(pty.portName(), 460800));
  port.SetTimeouts(LinkTimeouts::trackWaitTimeouts);
  const Bytes frame = testing::Hex("01 02 03 04 05 06 07 08");
  std::thread board([&] {
    pty.Send(Bytes(frame.begin(), frame.begin() + 3));
    std::this_thread::sleep_for(200ms);  // a gap inside the frame is allowed
    pty.Send(Bytes(frame.begin() + 3, frame.end()));
    pty.Send(Bytes{0xAA});  // beyond what is asked: left for later
  });
  std::array<std::uint8_t, 8> got{};
  EXPECT_EQ(port.Read(got), 8u);
  board.join();
  EXPECT_EQ(Bytes(got.begin(), got.end()), frame);

  port.SetTimeouts(LinkTimeouts::pollTimeouts);
  std::this_thread::sleep_for(20ms);
  std::uint8_t rest[4];
  ASSERT_EQ(port.Read(rest), 1u);
  EXPECT_EQ(rest[0], 0xAA);
}

TEST_F(PortOnPty, TrackWaitGivesUpAfterFiveSecondsWithWhatCame) {
  ASSERT_TRUE(port.Open(pty.portName(), 460800));
  port.SetTimeouts(LinkTimeouts::trackWaitTimeouts);
  pty.Send(Bytes{9, 9, 9});
  QElapsedTimer clock;
  clock.start();
  std::array<std::uint8_t, 100> got{};
  EXPECT_EQ(port.Read(got), 3u);
  EXPECT_GE(clock.elapsed(), 4900);  // a lower bound only: it must not give up early
}

TEST_F(PortOnPty, WriteHandsEveryByteToTheSystem) {
  ASSERT_TRUE(port.Open(pty.portName(), 460800));
  Bytes frame(4386);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
  port.Write(frame);
  EXPECT_EQ(pty.Receive(frame.size(), 2s), frame);
}

TEST_F(PortOnPty, VanishedPortReadsNothingAndCloses) {
  ASSERT_TRUE(port.Open(pty.portName(), 460800));
  pty.ReleaseSlave();
  pty.CloseMaster();
  std::uint8_t buf[10];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port.Read(buf), 0u);
  // Seen by the quick reads of the ticks alone, with no event loop running.
  EXPECT_FALSE(port.IsOpen());
  port.SetTimeouts(LinkTimeouts::trackWaitTimeouts);
  EXPECT_EQ(port.Read(buf), 0u);
  EXPECT_FALSE(port.IsOpen());
  port.Write(Bytes{1});  // unnoticed
}

}  // namespace
}  // namespace dorvane
