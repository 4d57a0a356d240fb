// The program serving a board end to end: real window, real serial code, a
// pseudo-terminal for the line and real image files.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <atomic>
#include <future>
#include <tuple>
#include <gtest/gtest.h>

#include "main/colours.h"
#include "main/lamp.h"
#include "served_window.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Frame;
using testing::kWritGoAhead;
using testing::kWsta0;
using testing::Pattern;
using testing::ReadAll;
using testing::Receive;
using testing::Slice;
using testing::Writ;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTrack = 4384;

class Serving : public testing::ServedWindow {};

TEST_F(Serving, ReadGetsTheFrameOfTheRightTrack) {
  StartServing();
  const Bytes image = Pattern(20 * kTrack, 1);
  Load(1, image);
  const auto got = AsBoard([&] {
    Bytes track(kTrack);
    const BoardExchange e = board->ReadTrack(1, 5, track);
    return std::pair(e, track);
  });
  ASSERT_TRUE(got.first.ok()) << OutcomeName(got.first.outcome);
  EXPECT_TRUE(std::equal(got.second.begin(), got.second.end(), image.begin() + 5 * kTrack));
  EXPECT_EQ(Control<Lamp>("ledEnable1")->color(), clRed);
  EXPECT_EQ(Control<QLineEdit>("txtTrack1")->text(), " 5");
}

// The window's own thread is held up (a long repaint, a slow dialog) while
// the board reads and writes: the board is served all the same, and the
// panels catch up once the window's loop runs again.
TEST_F(Serving, BoardIsServedWhileTheWindowIsHeldUp) {
  StartServing();
  const Bytes image = Pattern(20 * kTrack, 3);
  const std::string path = Load(2, image);
  const Bytes track = Pattern(kTrack, 55);
  auto boardPart = std::async(std::launch::async, [&] {
    Bytes read(kTrack);
    const BoardExchange r = board->ReadTrack(2, 7, read);
    const BoardExchange w = board->WriteTrack(2, 9, track);
    return std::tuple(r, w, read);
  });
  // Far longer than the board's own time-outs.
  ASSERT_EQ(boardPart.wait_for(3s), std::future_status::ready) << "the board waited for the window";
  const auto [r, w, read] = boardPart.get();
  EXPECT_TRUE(r.ok()) << OutcomeName(r.outcome);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), image.begin() + 7 * kTrack));
  EXPECT_TRUE(w.ok()) << OutcomeName(w.outcome) << " status " << w.value;
  EXPECT_TRUE(std::equal(track.begin(), track.end(), ReadAll(path).begin() + 9 * kTrack));
  EXPECT_EQ(Control<QLineEdit>("txtTrack2")->text(), "") << "shown before the window's loop ran";
  ASSERT_TRUE(testing::RunUntil([&] { return Control<QLineEdit>("txtTrack2")->text() == " 7"; }));
  EXPECT_EQ(Control<Lamp>("ledEnable2")->color(), clRed);
}

TEST_F(Serving, WriteRoundTripChangesExactlyTheTrack) {
  StartServing();
  const std::string path = Load(0, Pattern(20 * kTrack, 2));
  Bytes expected = ReadAll(path);
  const Bytes track = Pattern(kTrack, 99);
  std::copy(track.begin(), track.end(), expected.begin() + 2 * kTrack);

  const BoardExchange e = AsBoard([&] { return board->WriteTrack(0, 2, track); });
  ASSERT_TRUE(e.ok()) << OutcomeName(e.outcome) << " status " << e.value;
  EXPECT_EQ(ReadAll(path), expected);
}

TEST_F(Serving, StatGetsTheLoadedSlotMask) {
  StartServing();
  Load(0, Pattern(1000));
  Load(2, Pattern(1000));
  const BoardExchange e = AsBoard([&] { return board->Stat(2, 1, 7); });
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, 0b101);
  EXPECT_EQ(Control<Lamp>("ledEnable2")->color(), clRed);
  EXPECT_EQ(Control<Lamp>("ledHead2")->color(), clRed);
  EXPECT_EQ(Control<Lamp>("ledEnable0")->color(), clGray);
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
// word, and a line the user then picks in the port box takes over at once.
TEST_F(Serving, LineThatVanishesThenAnotherPickedByTheUser) {
  StartServing();
  Load(0, Pattern(1000));
  ASSERT_TRUE(AsBoard([&] { return board->Stat(0, 0, 0); }).ok());

  board.reset();
  line.reset();
  pty.ReleaseSlave();
  pty.CloseMaster();
  Serve(300);
  EXPECT_FALSE(session->PortOpen());
  EXPECT_TRUE(session->AwaitingPort());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // A new line under another name; the user picks it in the port box.
  testing::PtyPair back;
  ASSERT_TRUE(back.ok());
  FdBoardLine backLine(back.master());
  BoardClient backBoard(backLine);
  QComboBox* ports = Control<QComboBox>("ComPorts");
  if (ports->findText(back.portName()) < 0) ports->addItem(back.portName());
  const int index = ports->findText(back.portName());
  ports->setCurrentIndex(index);
  emit ports->activated(index);
  ASSERT_TRUE(session->PortOpen());
  EXPECT_FALSE(session->AwaitingPort());
  EXPECT_EQ(form->portName(), back.portName());

  const BoardExchange e = AsBoard([&] { return backBoard.Stat(0, 0, 0); });
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, 1);
}

// Counts the paint events that reach a widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A click as the window system delivers it: posted, so that only an event
// loop that runs handles it.
void PostClick(QWidget* widget) {
  const QPointF at = QRectF(widget->rect()).center();
  const QPointF global = widget->mapToGlobal(at);
  QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// The board stops in the middle of a track's frame. Meanwhile the window
// takes a click (a Load, through the dialog) and repaints; the frame that then
// completes is written.
TEST_F(Serving, WindowStaysLiveWhileAFrameIsAwaited) {
  StartServing();
  const std::string path = Load(0, Pattern(20 * kTrack, 2));
  Bytes expected = ReadAll(path);
  const Bytes track = Pattern(kTrack, 42);
  std::copy(track.begin(), track.end(), expected.begin() + 4 * kTrack);
  const Bytes frame = Frame(track);
  const std::string other = images.File("other.dsk", Pattern(1000));
  chooser->replies.push_back(QString::fromStdString(other));

  std::atomic<bool> paused{false};
  std::promise<void> windowLooked;
  auto resume = windowLooked.get_future();
  auto boardPart = std::async(std::launch::async, [&] {
    line->Write(Writ(0, 4, kTrack));
    const Bytes goAhead = Receive(*line, kBlockSize, 1000ms);
    line->Write(Slice(frame, 0, 2000));
    paused = true;
    resume.wait_for(20s);
    line->Write(Slice(frame, 2000, frame.size() - 2000));
    return std::pair(goAhead, Receive(*line, kBlockSize, 2000ms));
  });

  bool awaited = testing::RunUntil([&] { return paused && session->Busy(); });
  PaintCounter paints(Control<QLineEdit>("txtFile2"));
  PostClick(Control<QPushButton>("btnLoad2"));
  const bool clicked = testing::RunUntil(
      [&] { return session->drives().DriveLoaded(2) && paints.paints > 0; });
  awaited = awaited && session->Busy();
  windowLooked.set_value();
  testing::RunUntil([&] { return boardPart.wait_for(0s) == std::future_status::ready; });
  const auto [goAhead, status] = boardPart.get();

  EXPECT_TRUE(awaited) << "the frame was not awaited the whole time";
  EXPECT_TRUE(clicked) << "the click was not handled, or the panel not repainted";
  EXPECT_EQ(Control<QLineEdit>("txtFile2")->text().toStdString(), ShortenDisplayPath(other));
  EXPECT_EQ(goAhead, kWritGoAhead);
  EXPECT_EQ(status, kWsta0);
  EXPECT_EQ(ReadAll(path), expected);
}

}  // namespace
}  // namespace dorvane
