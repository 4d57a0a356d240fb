// Each hint of the line brought about on a real pseudo-terminal, read from a
// serving thread as a view reads it: silence, garbage as a wrong baud rate
// makes of the line, frames that lose bytes, and a write the system refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "event_loop.h"
#include "pty_pair.h"
#include "serving/line_report.h"
#include "serving/serving_thread.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;
using Kind = LineHint::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plays the board on the pty's master end while a ServingThread serves the slave end at 460800. A
// test loads an image if it needs one, sends blocks, waits for the answers, and then passes a
// report from serving.Line() to LineHints. Waiting for the answer first matters, because the
// serving runs on a thread of its own and a report taken right after a send could miss the
// exchange.
class LineHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(serving.OpenPort(pty.portName(), 460800).ok());
    pty.ReleaseSlave();
  }

  std::vector<Kind> Kinds() {
    std::vector<Kind> kinds;
    for (const LineHint& h : LineHints(serving.Line())) kinds.push_back(h.kind);
    return kinds;
  }
  // Gathers up to count bytes over as many looks as it takes, each time asking only for what is
  // still missing. If the wait runs out it returns the shorter result, so callers must check the
  // size or the content.
  Bytes Answer(std::size_t count) {
    Bytes out;
    RunUntil(
        [&] {
          const Bytes got = pty.TakeArrived(count - out.size());
          out.insert(out.end(), got.begin(), got.end());
          return out.size() >= count;
        },
        3000);
    return out;
  }

  PtyPair pty;
  TempDir dir;
  // Declared last and so destroyed first: the serving ends while the pty and the image files still
  // exist.
  ServingThread serving;
};

TEST_F(LineHealth, ALineThatServesWellHasNoHintAndItsCountersTellWhatPassed) {
  ASSERT_TRUE(serving.LoadImage(0, dir.File("a.dsk", Pattern(4 * 256))).ok());
  pty.Send(Stat(255, 0));
  ASSERT_EQ(Answer(kBlockSize).size(), kBlockSize);
  pty.Send(Read(0, 1, 256));
  ASSERT_EQ(Answer(258).size(), 258u);
  const LineReport report = serving.Line();
  EXPECT_TRUE(report.portOpen);
  EXPECT_EQ(report.portName, pty.portName());
  EXPECT_EQ(report.counters.statBlocks, 1u);
  EXPECT_EQ(report.counters.readBlocks, 1u);
  EXPECT_EQ(report.counters.drives[0].reads, 1u);
  // Two 10-byte blocks came in, the STAT and the READ. Out went a 10-byte answer and a 258-byte
  // frame, 268 in all.
  EXPECT_EQ(report.counters.bytesIn, 20u);
  EXPECT_EQ(report.counters.bytesOut, 268u);
  EXPECT_TRUE(report.counters.lastGoodBlock);
  EXPECT_THAT(LineHints(report), IsEmpty());
}

TEST_F(LineHealth, SilenceSinceTheOpenIsToldOnceTheBoardShouldHaveAsked) {
  EXPECT_THAT(Kinds(), IsEmpty());
  // The margin takes the wait clearly past the limit; the check before it shows that a port just
  // opened is not called silent.
  RunFor(kSilenceHintAfter + 200ms);
  const std::vector<LineHint> hints = LineHints(serving.Line());
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].text,
            "no block from the board since the port opened: check the cable, the port and that the "
            "board is on");
}

TEST_F(LineHealth, GarbageAfterTheOpenNamesTheRateAndTheRatesOffered) {
  // What bytes sent at another rate become: noise in blocks and scraps.
  for (unsigned seed = 0; seed < 4; ++seed) {
    pty.Send(RandomBytes(seed % 2 ? 10 : 7, seed));
    // The pause sets each send apart, so that a 7-byte scrap is not filled up by the bytes of the
    // next one.
    RunFor(30);
  }
  ASSERT_TRUE(RunUntil([&] { return serving.Line().counters.garbledBlocks() >= 4; }, 3000));
  const std::vector<LineHint> hints = LineHints(serving.Line());
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].kind, Kind::kBaudRate);
  EXPECT_EQ(hints[0].text,
            "the board may be running at another baud rate than 460800; the rates offered here are "
            "9600, 19200, 38400, 57600, 76800, 230400, 403200 and 460800");
}

TEST_F(LineHealth, FramesThatLoseBytesAreToldAsALossyLine) {
  ASSERT_TRUE(serving.LoadImage(1, dir.File("b.dsk", Pattern(8 * 512))).ok());
  const Bytes frame = Frame(Pattern(512, 3));
  pty.Send(Writ(1, 0, 512));
  ASSERT_EQ(Answer(kBlockSize), kWritGoAhead);
  pty.Send(frame);
  ASSERT_EQ(Answer(kBlockSize), kWsta0);
  for (int track = 1; track <= 2; ++track) {
    // Ten bytes lost mid-frame; the board's next block completes it.
    Bytes lossy = Slice(frame, 0, 200);
    // The frame is 514 bytes and loses those at 200 to 209, so 504 are sent. The 10 bytes of the
    // STAT below make up the count, which is why status 2 comes back in place of a STAT answer.
    const Bytes rest = Slice(frame, 210, frame.size() - 210);
    lossy.insert(lossy.end(), rest.begin(), rest.end());
    pty.Send(Writ(1, track, 512));
    ASSERT_EQ(Answer(kBlockSize), kWritGoAhead);
    pty.Send(lossy);
    RunFor(30);
    pty.Send(Stat(255, 0));
    ASSERT_EQ(Answer(kBlockSize), kWsta2);
  }
  // Only tracks 1 and 2 count; the whole frame for track 0 was accepted with status 0.
  EXPECT_EQ(serving.Line().counters.badFrames, 2u);
  EXPECT_THAT(Kinds(), ElementsAre(Kind::kLosesBytes));
}

TEST_F(LineHealth, AFailedWriteNamesTheImageAndTheSystemsReason) {
  const std::string path = dir.File("c.dsk", Pattern(8 * 512));
  ASSERT_TRUE(serving.LoadImage(2, path).ok());
  // Removed only after the load, which needs the file. The go-ahead still comes, and the refusal
  // shows first in the status that follows the frame.
  std::filesystem::remove(path);
  pty.Send(Writ(2, 0, 512));
  ASSERT_EQ(Answer(kBlockSize), kWritGoAhead);
  pty.Send(Frame(Pattern(512, 4)));
  ASSERT_EQ(Answer(kBlockSize), kWsta3);
  const std::vector<LineHint> hints = LineHints(serving.Line());
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].kind, Kind::kWritesFail);
  EXPECT_EQ(hints[0].text, "a write to " + path +
                               " in drive 2 failed: the image was renamed or deleted since it was "
                               "loaded; check the image file and the disk that holds it");
}

TEST_F(LineHealth, AClosedPortHasNoHintsButKeepsItsCounters) {
  pty.Send(Stat(255, 0));
  ASSERT_EQ(Answer(kBlockSize).size(), kBlockSize);
  serving.ClosePort();
  // Taken after the close: the STAT is still counted, yet a closed port yields no hints.
  const LineReport closed = serving.Line();
  EXPECT_FALSE(closed.portOpen);
  EXPECT_EQ(closed.counters.statBlocks, 1u);
  EXPECT_THAT(LineHints(closed), IsEmpty());
}

}  // namespace
}  // namespace dorvane::testing
