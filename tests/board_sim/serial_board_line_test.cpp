/*
 * Runs the serial port code against a pseudo-terminal instead of hardware: the line opens the
 * slave while the test plays the far end through the pair. One test reads back the terminal
 * settings and passes bytes both ways; the other covers a silent line and a port that cannot be
 * opened.
 */
#include "board_sim/serial_board_line.h"

#include <gtest/gtest.h>

#include <termios.h>

#include "line_settings.h"
#include "pty_pair.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(SerialBoardLine, OpensAtCustomRatesWithEightNOneAndCarriesBytes) {
  for (const qint32 rate : {403200, 76800, 460800}) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialBoardLine line;
    // The full path, as a person may type it.
    const Status opened = line.Open(QString::fromStdString(pty.slavePath()), rate);
    ASSERT_TRUE(opened.ok()) << rate << ": " << opened.error();
    pty.ReleaseSlave();
    const testing::LineSettings t = testing::ReadLineSettings(pty.slavePath());
    EXPECT_EQ(t.speed, static_cast<unsigned>(rate));
    EXPECT_EQ(t.cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(t.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.iflag & (IXON | IXOFF | ISTRIP | ICRNL), 0u);

    // Bytes a wrongly set terminal would spoil: 0x11 and 0x13 are flow control characters, ICRNL
    // would turn 0x0D into 0x0A, and ISTRIP would cut 0xFF to 0x7F.
    const Bytes block{0x53, 0x54, 0x41, 0x54, 0x00, 0x11, 0x0D, 0x13, 0x3C, 0xFF};
    ASSERT_TRUE(line.Write(block));
    EXPECT_EQ(pty.Receive(block.size(), 2s), block);
    pty.Send(block);
    Bytes got(block.size());
    EXPECT_EQ(line.ReadUntil(got, BoardLine::Clock::now() + 2s), block.size());
    EXPECT_EQ(got, block);
  }
}

TEST(SerialBoardLine, SilentLineWaitsForTheDeadlineAndMissingPortSaysWhy) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialBoardLine line;
  const Status opened = line.Open(pty.portName(), 460800);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Room for ten bytes that never come, so the read can end only by its deadline.
  Bytes got(10);
  const auto start = BoardLine::Clock::now();
  EXPECT_EQ(line.ReadUntil(got, start + 100ms), 0u);
  EXPECT_GE(BoardLine::Clock::now() - start, 100ms);  // a lower bound only

  SerialBoardLine missing;
  const Status refused = missing.Open(QStringLiteral("pts/99999"), 460800);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error(), "");
  EXPECT_FALSE(missing.Write(Bytes{1}));
}

}  // namespace
}  // namespace dorvane
