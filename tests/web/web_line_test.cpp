// GET /api/line over loopback, with the board on a pseudo-terminal: the
// counters since the port opened, the hints, and the adapter.
#include "event_loop.h"
#include "pty_pair.h"
#include "web_fixture.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

// Plays the board over a pseudo-terminal and checks what /api/line reports about the exchange. The
// image and the open port come first; each test then sends raw blocks, runs the event loop until
// the session has dealt with them, and only after that asks over HTTP, so the counters have
// settled when they are read.
class WebLine : public WebFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(session.LoadImage(0, Image("a.dsk", Pattern(4 * 512))).ok());
    ASSERT_TRUE(session.OpenPort(pty.portName(), 460800).ok());
    pty.ReleaseSlave();
    StartWeb();
  }
  QJsonObject Line() {
    const HttpReply r = Call("GET", "/api/line");
    EXPECT_EQ(r.status, 200) << r.body;
    return JsonOf(r);
  }
  // Runs the loop until this many bytes have come back, asking each time only for the rest; a
  // reply cut short fails after 3 seconds. A failed ASSERT leaves this helper, not the test that
  // called it.
  void Answered(std::size_t bytes) {
    std::size_t got = 0;
    RunUntil([&] { return (got += pty.TakeArrived(bytes - got).size()) >= bytes; }, 3000);
    ASSERT_EQ(got, bytes);
  }

  PtyPair pty;
};

TEST_F(WebLine, GivesTheCountersTheAdapterAndNoHintWhileAllIsWell) {
  pty.Send(Stat(255, 0));
  Answered(kBlockSize);
  // Track 2 in tracks of 512 bytes starts at 1024, inside the 2048-byte image; the answer is the
  // 512 bytes and two more.
  pty.Send(Read(0, 2, 512));
  Answered(514);
  const QJsonObject line = Line();
  EXPECT_EQ(line.value("port").toString(), pty.portName());
  EXPECT_EQ(line.value("baud").toInt(), 460800);
  EXPECT_TRUE(line.value("open").toBool());
  EXPECT_GE(line.value("sinceOpenMs").toInteger(), 0);
  const QJsonObject c = line.value("counters").toObject();
  EXPECT_EQ(c.value("blocks").toObject(),
            (QJsonObject{{"READ", 1}, {"WRIT", 0}, {"STAT", 1}}));
  // Two requests of 10 bytes came in; one block of 10 and a frame of 514 went out, 524 in all.
  EXPECT_EQ(c.value("bytesIn").toInteger(), 20);
  EXPECT_EQ(c.value("bytesOut").toInteger(), 524);
  EXPECT_EQ(c.value("badSums").toInteger(), 0);
  EXPECT_TRUE(c.value("lastGoodBlockAgoMs").isDouble());
  EXPECT_EQ(line.value("drives").toArray(),
            (QJsonArray{QJsonObject{{"drive", 0}, {"reads", 1}, {"writes", 0}, {"badFrames", 0},
                                    {"failedWrites", 0}, {"refusedWrites", 0}}}));
  EXPECT_TRUE(line.value("lastWriteFailure").isNull());
  EXPECT_EQ(line.value("hints").toArray(), QJsonArray());
  const QJsonObject adapter = line.value("adapter").toObject();
  EXPECT_EQ(adapter.value("text").toString(),
            pty.portName() + " is a pseudo-terminal: there is no adapter behind it");
  EXPECT_TRUE(adapter.value("latencyTimerMs").isNull());
  EXPECT_TRUE(adapter.value("vendorId").isNull());
}

TEST_F(WebLine, GivesTheHintOnceGarbageArrivesAndNoneOnceThePortIsClosed) {
  Bytes garbled = Block(kStat, 255, 0);
  garbled[8] ^= 0x01;
  for (int i = 0; i < 3; ++i) pty.Send(garbled);
  // Without this wait the hints could be asked for before all three bad blocks are counted.
  ASSERT_TRUE(RunUntil([&] { return session.Line().counters.badSums == 3; }, 3000));
  const QJsonArray hints = Line().value("hints").toArray();
  ASSERT_EQ(hints.size(), 1);
  EXPECT_TRUE(hints[0].toString().startsWith("the board may be running at another baud rate than 460800"));

  session.ClosePort();
  const QJsonObject closed = Line();
  EXPECT_FALSE(closed.value("open").toBool());
  EXPECT_TRUE(closed.value("sinceOpenMs").isNull());
  // Closing keeps the counts but drops the hints and the time since opening.
  EXPECT_EQ(closed.value("counters").toObject().value("badSums").toInteger(), 3);
  EXPECT_EQ(closed.value("hints").toArray(), QJsonArray());
  EXPECT_EQ(Call("POST", "/api/line").status, 405);
}

}  // namespace
}  // namespace dorvane::testing
