// dorvane-serve held up (stopped with SIGSTOP, as a busy machine or a swap
// storm would hold it) while the line goes on delivering: what the line
// brought in time is served as it came, however late the program gets to it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "pty_pair.h"
#include "serve_process.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTrack = 4384;

QString Q(const std::string& s) { return QString::fromStdString(s); }

struct Served {
  explicit Served(const QString& drive) {
    serve = std::make_unique<ServeProcess>(
        QStringList{"--port", pty.portName(), "--baud", "460800", "--drive", "0=" + drive});
    serving = serve->WaitForLog(QStringLiteral("serving %1 at").arg(pty.portName()));
    pty.ReleaseSlave();
  }
  void Stop() { serve->Signal(SIGSTOP); }
  void Go() { serve->Signal(SIGCONT); }
  PtyPair pty;
  std::unique_ptr<ServeProcess> serve;
  bool serving = false;
};

// The first half of a STAT is taken, the program stops, the second half
// comes 2 ms later, and the program goes on after the stall: one block.
TEST(Stall, BlockWhoseSecondHalfCameDuringAStallIsAnswered) {
  TempDir dir;
  Served line(Q(dir.File("a.dsk", Pattern(4 * kTrack, 1))));
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const Bytes stat = Stat(0, 5);
  for (const auto stall : {20ms, 50ms, 200ms}) {
    for (int i = 0; i < 3; ++i) {
      line.pty.Send(Slice(stat, 0, 5));
      // Time for the program to take the first half.
      std::this_thread::sleep_for(3ms);
      line.Stop();
      std::this_thread::sleep_for(2ms);
      line.pty.Send(Slice(stat, 5, 5));
      std::this_thread::sleep_for(stall);
      line.Go();
      EXPECT_EQ(line.pty.Receive(10, 2s), StatAnswer(1))
          << stall.count() << " ms, try " << i << "; log: " << line.serve->log().toStdString();
      // Whatever went wrong, the next try starts on a quiet line.
      std::this_thread::sleep_for(20ms);
      line.pty.TakeArrived(1 << 16);
    }
  }
}

// A frame that came whole half a second after the go-ahead, taken only after
// a stall that outlasted the 5000 ms wait, is written.
TEST(Stall, FrameThatCameInTimeIsWrittenAfterALongStall) {
  TempDir dir;
  const Bytes image = Pattern(4 * kTrack, 2);
  const std::string path = dir.File("a.dsk", image);
  Served line(Q(path));
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const Bytes track = Pattern(kTrack, 9);

  line.pty.Send(Writ(0, 1, kTrack));
  ASSERT_EQ(line.pty.Receive(10, 2s), kWritGoAhead);
  line.Stop();
  std::this_thread::sleep_for(500ms);
  line.pty.Send(Frame(track));
  std::this_thread::sleep_for(5500ms);
  line.Go();
  EXPECT_EQ(line.pty.Receive(10, 3s), kWsta0);
  // Nothing of the frame was taken for blocks.
  EXPECT_TRUE(line.pty.Receive(10, 100ms).empty());
  Bytes expected = image;
  std::copy(track.begin(), track.end(), expected.begin() + static_cast<std::ptrdiff_t>(kTrack));
  EXPECT_EQ(ReadAll(path), expected);
}

}  // namespace
}  // namespace dorvane::testing
