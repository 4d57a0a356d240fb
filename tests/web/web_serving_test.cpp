// The board keeps being served while the web server works: a board on a
// pseudo-terminal reads and writes tracks in a loop while one client hammers
// the API, and others hold connections open without reading or finishing.
#include <atomic>

#include "board_loop.h"
#include "event_loop.h"
#include "pty_pair.h"
#include "web_fixture.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTrack = 4384;
constexpr int kTracks = 80;

class WebServing : public WebFixture {};

TEST_F(WebServing, TheBoardIsServedWhileClientsHammerAndStall) {
  Bytes model = Pattern(kTracks * kTrack, 1);
  const std::string path = Image("a.dsk", model);
  Image("b.dsk", Pattern(kTracks * kTrack, 2));
  Image("big.dsk", Pattern(16 * 1024 * 1024, 3));
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"a.dsk"})").status, 200);

  BoardOnPty board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_TRUE(session.OpenPort(QString::fromStdString(board.portName()), 460800).ok());
  ASSERT_TRUE(WhileRunning([&] { return board.AwaitServer(5s); }));

  // Held open for the whole run: half a head, a download nobody reads, a
  // live view nobody reads, an upload that stops halfway.
  Socket partial(port), download(port), events(port), upload(port);
  partial.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  download.Send(RequestBytes("GET", "/api/images/big.dsk"));
  events.Send(RequestBytes("GET", "/api/events"));
  upload.Send("POST /api/images/half.dsk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/octet-stream\r\nContent-Length: 2000000\r\n\r\n" +
              std::string(1000000, 'u'));

  std::atomic<bool> boardDone{false};
  std::atomic<int> calls{0}, failedCalls{0};
  auto hammer = std::async(std::launch::async, [&] {
    const std::string json = "Content-Type: application/json\r\n";
    for (int i = 0; !boardDone; ++i) {
      const std::string name = "up" + std::to_string(i) + ".dsk";
      const std::pair<std::string, int> requests[] = {
          {RequestBytes("GET", "/api/state"), 200},
          {RequestBytes("GET", "/api/images"), 200},
          {RequestBytes("POST", "/api/drives/5/load", json, R"({"image":"b.dsk"})"), 200},
          {RequestBytes("POST", "/api/drives/5/unload", json, "{}"), 200},
          {RequestBytes("GET", "/api/images/b.dsk"), 200},
          {RequestBytes("POST", "/api/images/" + name, "Content-Type: application/octet-stream\r\n",
                        std::string(256 * 1024, 'x')),
           201},
          {RequestBytes("GET", "/api/drives/1/unload"), 405},
          {"GARBAGE\r\n\r\n", 400},
      };
      for (const auto& [request, status] : requests) {
        Socket s(port);
        s.Send(request);
        ++calls;
        if (s.ReadReply().status != status) ++failedCalls;
      }
    }
  });

  BoardLoop loop;
  loop.writeEvery = 10;
  const BoardTally tally = WhileRunning(
      [&] {
        const BoardTally t = board.Run(loop, model);
        boardDone = true;
        return t;
      },
      120s);
  WhileRunning([&] {
    hammer.wait();
    return 0;
  });

  EXPECT_EQ(tally.reads, 360);
  EXPECT_EQ(tally.writes, 40);
  EXPECT_EQ(tally.failures, 0);
  EXPECT_EQ(tally.mismatches, 0);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(failedCalls.load(), 0);
  EXPECT_EQ(ReadAll(path), model);
  // The page shows the board's last read.
  const QJsonObject drive = Drive(1);
  EXPECT_TRUE(drive.value("enable").toBool());
  EXPECT_TRUE(drive.value("head").toBool());
  EXPECT_EQ(drive.value("track").toInt(), tally.lastTrack);
  // The stalled upload left nothing in the folder.
  EXPECT_FALSE(std::filesystem::exists(images.path() / "half.dsk"));
}

// A swap asked for while the board is writing a track of one of the two
// drives waits for the frame's end: the track goes to the image that was in
// the drive when the board began it, and the swap follows.
TEST_F(WebServing, SwapDuringAFrameWaitsForItsEnd) {
  const Bytes first = Pattern(10 * kTrack, 1), second = Pattern(10 * kTrack, 2);
  const std::string firstPath = Image("first.dsk", first);
  const std::string secondPath = Image("second.dsk", second);
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"first.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/5/load", R"({"image":"second.dsk"})").status, 200);
  PtyPair pty;
  ASSERT_TRUE(session.OpenPort(pty.portName(), 460800).ok());
  pty.ReleaseSlave();

  const Bytes track = Pattern(kTrack, 9);
  const Bytes frame = Frame(track);
  pty.Send(Writ(2, 3, kTrack));
  ASSERT_EQ(pty.Receive(kBlockSize, 3s), kWritGoAhead);
  pty.Send(Slice(frame, 0, 1000));

  Socket swap(port);
  ASSERT_TRUE(swap.Send(RequestBytes("POST", "/api/drives/swap", "Content-Type: application/json\r\n",
                                     R"({"b":2,"a":5})")));
  RunFor(200ms);
  EXPECT_EQ(session.drives().ImagePath(2), firstPath) << "swapped in the middle of the frame";

  pty.Send(Slice(frame, 1000, frame.size() - 1000));
  EXPECT_EQ(pty.Receive(kBlockSize, 3s), kWsta0);
  const HttpReply swapped = WhileRunning([&] { return swap.ReadReply(); });
  EXPECT_EQ(swapped.status, 200) << swapped.raw;
  EXPECT_EQ(session.drives().ImagePath(2), secondPath);
  EXPECT_EQ(session.drives().ImagePath(5), firstPath);

  // The next write to drive 2 goes to the image now in it.
  pty.Send(Writ(2, 0, kTrack));
  ASSERT_EQ(pty.Receive(kBlockSize, 3s), kWritGoAhead);
  pty.Send(frame);
  EXPECT_EQ(pty.Receive(kBlockSize, 3s), kWsta0);
  session.CloseAllImages();
  Bytes firstAfter = first, secondAfter = second;
  std::copy(track.begin(), track.end(), firstAfter.begin() + 3 * kTrack);
  std::copy(track.begin(), track.end(), secondAfter.begin());
  EXPECT_EQ(ReadAll(firstPath), firstAfter);
  EXPECT_EQ(ReadAll(secondPath), secondAfter);
}

}  // namespace
}  // namespace dorvane::testing
