// The program serving a board end to end: real window, real serial code, a
// pseudo-terminal for the line and real image files.
#include <QComboBox>
#include <QLineEdit>
#include <QApplication>
#include <gtest/gtest.h>

#include "main/colours.h"
#include "main/lamp.h"
#include "served_window.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Pattern;
using testing::ReadAll;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTrack = 4384;

// Reads exactly n bytes from the board's line, or what came by the deadline.
Bytes Receive(BoardLine& line, std::size_t n, std::chrono::milliseconds within) {
  Bytes out(n);
  out.resize(line.ReadUntil(out, BoardLine::Clock::now() + within));
  return out;
}

class Serving : public testing::ServedWindow {};

TEST_F(Serving, ReadGetsTheFrameOfTheRightTrack) {
  StartServing();
  const Bytes image = Pattern(20 * kTrack, 1);
  Load(1, image);
  const auto got = AsBoard([&] {
    Bytes track(kTrack);
    const Exchange e = board->ReadTrack(1, 5, track);
    return std::pair(e, track);
  });
  ASSERT_TRUE(got.first.ok()) << OutcomeName(got.first.outcome);
  EXPECT_TRUE(std::equal(got.second.begin(), got.second.end(), image.begin() + 5 * kTrack));
  EXPECT_EQ(form->ledEnable1->color(), clRed);
  EXPECT_EQ(form->txtTrack1->text(), " 5");
}

TEST_F(Serving, WriteRoundTripChangesExactlyTheTrack) {
  StartServing();
  const std::string path = Load(0, Pattern(20 * kTrack, 2));
  Bytes expected = ReadAll(path);
  const Bytes track = Pattern(kTrack, 99);
  std::copy(track.begin(), track.end(), expected.begin() + 2 * kTrack);

  const Exchange e = AsBoard([&] { return board->WriteTrack(0, 2, track); });
  ASSERT_TRUE(e.ok()) << OutcomeName(e.outcome) << " status " << e.value;
  EXPECT_EQ(ReadAll(path), expected);
}

TEST_F(Serving, StatGetsTheLoadedSlotMask) {
  StartServing();
  Load(0, Pattern(1000));
  Load(2, Pattern(1000));
  const Exchange e = AsBoard([&] { return board->Stat(2, 1, 7); });
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, 0b101);
  EXPECT_EQ(form->ledEnable2->color(), clRed);
  EXPECT_EQ(form->ledHead2->color(), clRed);
  EXPECT_EQ(form->ledEnable0->color(), clGray);
}

// The frame stops short: after the 5000 ms the write fails with status 2,
// the image is untouched, and bytes that come later are taken as blocks.
TEST_F(Serving, FrameThatStopsShortGivesStatusTwoAfterTheWait) {
  StartServing();
  const std::string path = Load(0, Pattern(20 * kTrack, 3));
  const Bytes before = ReadAll(path);
  Bytes frame = Pattern(kTrack + 2, 4);
  AppendDataSum(frame, kTrack);

  const auto answers = AsBoard([&] {
    line->Write(Block(kWrit, PackDriveTrack(0, 2), kTrack));
    const Bytes goAhead = Receive(*line, 10, 1000ms);
    line->Write(std::span(frame).first(1000));
    const Bytes status = Receive(*line, 10, 7000ms);
    // Late: a whole block, which must be served as one.
    line->Write(Block(kStat, 0, 0));
    const Bytes late = Receive(*line, 10, 1000ms);
    return std::tuple(goAhead, status, late);
  });
  EXPECT_EQ(std::get<0>(answers), Block(kWrit, 0, 0));
  EXPECT_EQ(std::get<1>(answers), Block(kWsta, 2, 0));
  EXPECT_EQ(std::get<2>(answers), Block(kStat, 0, 1));
  EXPECT_EQ(ReadAll(path), before);
}

// The line goes away while the program serves: it goes on running without a
// word, and serves again once the user chooses the port after it is back.
TEST_F(Serving, LineThatVanishesAndComesBack) {
  StartServing();
  Load(0, Pattern(1000));
  ASSERT_TRUE(AsBoard([&] { return board->Stat(0, 0, 0); }).ok());

  board.reset();
  line.reset();
  pty.ReleaseSlave();
  pty.CloseMaster();
  Serve(300);
  EXPECT_FALSE(form->port.IsOpen());
  EXPECT_TRUE(form->Timer1.isActive());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // A new line; the user picks it in the port box.
  testing::PtyPair back;
  ASSERT_TRUE(back.ok());
  FdBoardLine backLine(back.master());
  BoardClient backBoard(backLine);
  if (form->ComPorts->findText(back.portName()) < 0) form->ComPorts->addItem(back.portName());
  const int index = form->ComPorts->findText(back.portName());
  form->ComPorts->setCurrentIndex(index);
  emit form->ComPorts->activated(index);
  ASSERT_TRUE(form->port.IsOpen());
  EXPECT_EQ(form->portName, back.portName());

  const Exchange e = AsBoard([&] { return backBoard.Stat(0, 0, 0); });
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, 1);
}

}  // namespace
}  // namespace dorvane
