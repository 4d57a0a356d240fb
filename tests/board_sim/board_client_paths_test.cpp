// Answers the real server never gives (damaged frames and blocks, a go-ahead
// that comes too late), from a line whose every read is scripted.
#include "board_sim/board_client.h"

#include <gtest/gtest.h>

#include <deque>

#include "board_sim/report.h"

namespace dorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each read takes the next scripted arrival (an empty one is silence until
// the deadline); bytes beyond what the read asks for stay for the next.
class ScriptedLine : public BoardLine {
 public:
  void Then(Bytes arrival) { arrivals.push_back(std::move(arrival)); }

  bool Write(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::size_t ReadUntil(std::span<std::uint8_t> into, Clock::time_point) override {
    if (arrivals.empty()) return 0;
    Bytes& next = arrivals.front();
    const std::size_t n = std::min(into.size(), next.size());
    std::copy_n(next.begin(), n, into.begin());
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) arrivals.pop_front();
    return n;
  }

  std::deque<Bytes> arrivals;
  std::vector<Bytes> writes;
};

Bytes Block(std::string_view letters, std::uint16_t p1, std::uint16_t p2) {
  const auto b = CommandBlock::Build(letters, p1, p2);
  return Bytes(b.bytes.begin(), b.bytes.end());
}

TEST(BoardClientPaths, DamagedAnswersAreMismatchesNotSuccesses) {
  {
    ScriptedLine line;
    Bytes frame{1, 2, 3, 4, 0x0A, 0x01};  // sum is 0x000A
    line.Then(frame);
    BoardClient client(line);
    Bytes track(4);
    const BoardExchange e = client.ReadTrack(0, 1, track);
    EXPECT_EQ(e.outcome, Outcome::kBadSum);
    Report report;
    report.Add("READ", e, "track 1");
    EXPECT_EQ(report.ExitCode(), kExitMismatch);
  }
  {
    ScriptedLine line;
    Bytes reply = Block(kStat, 0, 5);
    reply[9] ^= 0x08;  // checksum off by 0x0800
    line.Then(reply);
    BoardClient client(line);
    EXPECT_EQ(client.Stat(0, 0, 0).outcome, Outcome::kBadReply);
  }
  {
    ScriptedLine line;
    line.Then(Block(kWrit, 0, 0));
    line.Then(Block(kWsta, 2, 0));
    BoardClient client(line);
    const BoardExchange e = client.WriteTrack(0, 0, Bytes(8, 0x11));
    EXPECT_EQ(e.outcome, Outcome::kWriteFailed);
    EXPECT_EQ(e.value, 2);
    ASSERT_EQ(line.writes.size(), 2u);
    EXPECT_EQ(line.writes[1].size(), 10u);  // 8 data bytes and their sum
    EXPECT_EQ(line.writes[1][8], 0x88);
  }
}

TEST(BoardClientPaths, LateGoAheadIsSeenOutBeforeTheNextBlock) {
  ScriptedLine line;
  line.Then({});                   // no "WRIT" reply in time
  line.Then(Block(kWrit, 0, 0));   // it comes while the client drains
  line.Then({});                   // quiet gap
  line.Then(Block(kWsta, 2, 0));   // the server gives up on the frame
  line.Then({});
  BoardClient client(line);
  const BoardExchange e = client.WriteTrack(1, 3, Bytes(16, 0x22));
  EXPECT_EQ(e.outcome, Outcome::kTimeout);
  EXPECT_TRUE(line.arrivals.empty());   // the "WSTA" was awaited and taken
  EXPECT_EQ(line.writes.size(), 1u);    // and no frame or block went out meanwhile
}

}  // namespace
}  // namespace dorvane
