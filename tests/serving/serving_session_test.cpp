// The serving session on the slave of a pseudo-terminal, opened through the
// real serial code; the test plays the board on the master and runs the event
// loop while it waits.
#include "serving/serving_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <vector>
#include <gtest/gtest.h>

#include "session_support.h"
#include "pty_pair.h"
#if defined(__linux__)
#include "uart_shim/uart_shim_counters.h"
#endif
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {


TEST_F(SessionOnPty, ServesReadWritAndStat) {
  const Bytes image = Pattern(80 * 4384);
  const std::string path = dir.File("a.dsk", image);
  ASSERT_TRUE(session.LoadImage(1, path).ok());
  std::vector<DriveActivity> seen;
  QObject::connect(&session, &ServingSession::driveActivity,
                   [&](const DriveActivity& a) { seen.push_back(a); });

  pty.Send(Read(1, 5, 4384));
  const Bytes frame = Answer(4386);
  EXPECT_EQ(frame, Frame(std::span(image).subspan(5 * 4384, 4384)));

  const Bytes track = Pattern(4384, 9);
  pty.Send(Writ(1, 2, 4384));
  EXPECT_EQ(Answer(10), Block(kWrit, 0, 0));
  pty.Send(Frame(track));
  EXPECT_EQ(Answer(10), Block(kWsta, 0, 0));
  const Bytes after = ReadAll(path);
  EXPECT_TRUE(std::equal(track.begin(), track.end(), after.begin() + 2 * 4384));

  pty.Send(Stat(0x0101, 5));
  EXPECT_EQ(Answer(10), Block(kStat, 0, 0x0002));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].drive, 1);
  EXPECT_TRUE(seen[0].headLoaded);
  EXPECT_EQ(seen[0].track, 5);
  EXPECT_EQ(seen[1].drive, 1);
  EXPECT_EQ(seen[1].track, 5);
}

TEST_F(SessionOnPty, BackToBackBlocksAreAllAnswered) {
  Bytes burst;
  for (int i = 0; i < 50; ++i) burst = Concat({burst, Stat(0, static_cast<std::uint16_t>(i))});
  pty.Send(burst);
  const Bytes answers = Answer(500);
  ASSERT_EQ(answers.size(), 500u);
}

// More answers than the line's buffer holds, taken by a board that reads
// slowly: the line is full again and again, and every answer comes whole, in
// order, on the same open port.
TEST_F(SessionOnPty, AFullLineHoldsAnswersBackAndLosesNone) {
  const Bytes image = Pattern(80 * 4384, 4);
  ASSERT_TRUE(session.LoadImage(1, dir.File("a.dsk", image)).ok());
  constexpr int kReads = 24;  // about 100 KiB of frames
  Bytes asked;
  Bytes expected;
  for (int t = 0; t < kReads; ++t) {
    const Bytes read = Read(1, t, 4384);
    asked.insert(asked.end(), read.begin(), read.end());
    const Bytes frame = Frame(Slice(image, static_cast<std::size_t>(t) * 4384, 4384));
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  std::size_t lost = 0;
  QObject::connect(&session, &ServingSession::portLost, [&] { ++lost; });
  pty.Send(asked);
  Bytes got;
  QElapsedTimer t;
  t.start();
  while (got.size() < expected.size() && t.elapsed() < 10000) {
    Pump(5);
    // A few KiB at a time: the line fills up between two reads.
    const Bytes some = pty.TakeArrived(4096);
    got.insert(got.end(), some.begin(), some.end());
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_TRUE(session.PortOpen());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "answers damaged or out of order";
#if defined(__linux__)
  // On the shaped line, the buffer was really full, or a write refused.
  if (const auto uart = UartShimCounters(); uart && uart->shaping) {
    EXPECT_GT(uart->full + uart->refused, 0u);
  }
#endif
}

// An exchange is reported once the line has taken its answer: answers that
// wait for a board that does not read are not reported yet, and those that
// never went out, when the line is lost, are reported as never sent.
TEST_F(SessionOnPty, ExchangesAreReportedWhenTheLineTookTheirAnswers) {
  ASSERT_TRUE(session.LoadImage(0, dir.File("a.dsk", Pattern(80 * 4384, 5))).ok());
  std::vector<Exchange> served;
  QObject::connect(&session, &ServingSession::served, [&](const Exchange& x) { served.push_back(x); });
  constexpr int kReads = 40;  // far more than the pty's buffer holds
  Bytes asked;
  for (int t = 0; t < kReads; ++t) {
    const Bytes read = Read(0, t, 4384);
    asked.insert(asked.end(), read.begin(), read.end());
  }
  pty.Send(asked);
  Pump(300);
  const std::size_t reported = served.size();
  EXPECT_GT(reported, 0u);
  EXPECT_LT(reported, static_cast<std::size_t>(kReads)) << "reported before the line took them";
  for (const Exchange& x : served) EXPECT_FALSE(x.unsent);

  // The board goes away with answers still owed.
  pty.CloseMaster();
  QElapsedTimer t;
  t.start();
  while (session.PortOpen() && t.elapsed() < 3000) Pump(5);
  ASSERT_FALSE(session.PortOpen());
  std::size_t unsent = 0;
  for (const Exchange& x : served) unsent += x.unsent ? 1 : 0;
  EXPECT_GT(unsent, 0u);
  EXPECT_EQ(served.size() - unsent, reported) << "only those owed when the line went are unsent";
  for (std::size_t i = reported; i < served.size(); ++i) EXPECT_TRUE(served[i].unsent) << i;
}

TEST_F(SessionOnPty, IdleSessionRunsNoTimer) {
  pty.Send(Concat({Stat(0, 0), Hex("52 45 41")}));
  EXPECT_EQ(Answer(10).size(), 10u);
  Pump(50);  // the partial block's quiet has passed
  EXPECT_FALSE(session.Busy());
}

// A board's write to an image whose path now names another file is refused,
// and the user is told once.
TEST_F(SessionOnPty, WritesToAnImageRenamedOverAreRefusedAndReportedOnce) {
  const std::string path = dir.File("loaded.dsk", Pattern(4 * 4384));
  const std::string other = dir.File("new.dsk", Pattern(4 * 4384, 3));
  ASSERT_TRUE(session.LoadImage(0, path).ok());
  std::vector<std::pair<int, QString>> reports;
  QObject::connect(&session, &ServingSession::imageDetached,
                   [&](int d, const QString& p) { reports.emplace_back(d, p); });
  std::filesystem::rename(other, path);
  const Bytes before = ReadAll(path);

  for (int attempt = 0; attempt < 2; ++attempt) {
    pty.Send(Writ(0, 1, 4384));
    ASSERT_EQ(Answer(10), Block(kWrit, 0, 0));
    pty.Send(Frame(Pattern(4384, 7)));
    EXPECT_EQ(Answer(10), Block(kWsta, 3, 0));
  }
  EXPECT_EQ(ReadAll(path), before);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 0);
  EXPECT_EQ(reports[0].second.toStdString(), path);
  // Reads are still served from the file that is open.
  pty.Send(Read(0, 2, 4384));
  EXPECT_EQ(Answer(4386).size(), 4386u);
}

}  // namespace
}  // namespace dorvane::testing
