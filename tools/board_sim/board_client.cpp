/*
 * Runs one exchange at a time over a BoardLine and sorts its result into an Outcome. A command
 * block goes out through Send and the answer comes back through Take against a deadline, both
 * counting bytes as they pass. Reply blocks land in the shared reply_ and track frames in the
 * shared frame_, so a new exchange overwrites the bytes of the last one. Fail counts a failure and
 * then has Recover empty the line, so that a late answer is not taken for the reply to the next
 * command. The calls block their thread and take no lock.
 */
#include "board_sim/board_client.h"

#include <algorithm>
#include <thread>

namespace dorvane {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// No drive (a "STAT" drive above 15 names no slot), head not loaded: the
// probe changes nothing the user cares about.
constexpr int kNoDrive = 255;
// Enough of the drained bytes to find a late "WRIT" go-ahead in.
constexpr std::size_t kDrainTail = 64;

bool Contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

}  // namespace

// At 10 bits a byte, 4386 bytes at 460800 baud take 4386 * 10 * 1000000 / 460800 = 95182
// microseconds, rounded down. The product is about 43.9 billion, too big for 32 bits, so the cast
// comes first. A rate of zero or less adds no time and never reaches the division.
microseconds BoardTimeouts::LineTime(std::size_t bytes) const {
  if (baudRate <= 0) return microseconds(0);
  return microseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000 / baudRate);
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kTimeout: return "time-out";
    case Outcome::kBadSum: return "bad frame sum";
    case Outcome::kBadReply: return "bad reply block";
    case Outcome::kRefused: return "write refused";
    case Outcome::kWriteFailed: return "write failed";
    case Outcome::kLineFailed: return "line failed";
  }
  return "?";
}

// Without a caller's tally the reference binds to ownCounters_, so the other methods count without
// a null test. The line and a given tally are held by reference and must outlive the client.
BoardClient::BoardClient(BoardLine& line, BoardTimeouts timeouts, LineCounters* counters)
    : line_(line), timeouts_(timeouts), counters_(counters ? *counters : ownCounters_) {}

bool BoardClient::Send(std::span<const std::uint8_t> bytes) {
  if (!line_.Write(bytes)) return false;
  counters_.bytesOut += bytes.size();
  return true;
}

std::size_t BoardClient::Take(std::span<std::uint8_t> into, Clock::time_point deadline) {
  const std::size_t n = line_.ReadUntil(into, deadline);
  counters_.bytesIn += n;
  return n;
}

void BoardClient::Answered() { counters_.lastGoodBlock = Clock::now(); }

// Call this while reply_ still holds the block that failed: a kBadReply whose block is valid had
// the wrong letters and counts as an unknown command, otherwise as a bad sum. A line failure adds
// to no counter here but is still followed by the recovery. The status and byte counts in the
// result stay as the caller set them.
BoardExchange BoardClient::Fail(BoardExchange result) {
  switch (result.outcome) {
    case Outcome::kTimeout: ++counters_.partialBlocks; break;
    case Outcome::kBadSum: ++counters_.badSums; break;
    case Outcome::kBadReply: ++(reply_.Valid() ? counters_.unknownCommands : counters_.badSums); break;
    case Outcome::kWriteFailed:
      ++(result.value == static_cast<std::uint16_t>(LinkStatus::kBadFrame) ? counters_.badFrames
                                                                            : counters_.failedWrites);
      break;
    default: break;
  }
  result.roundTrip = microseconds(0);
  Recover();
  return result;
}

Outcome BoardClient::ReceiveBlock(std::string_view letters, Clock::time_point deadline,
                                  BoardExchange& result) {
  result.expected = kBlockSize;
  // The block is read over the previous one, so after a short read reply_ can mix new and old
  // bytes. Its fields mean something only once the length and the checks below have passed.
  result.received = Take(reply_.bytes, deadline);
  if (result.received < kBlockSize) return Outcome::kTimeout;
  if (!reply_.Valid() || !reply_.Is(letters)) return Outcome::kBadReply;
  return Outcome::kOk;
}

BoardExchange BoardClient::Stat(int drive, int headLoad, int track) {
  // The drive fills the low byte and the head-load flag the high byte: drive 1 with flag 2 gives
  // 0x0201.
  const auto param1 = static_cast<std::uint16_t>((drive & 0xFF) | ((headLoad & 0xFF) << 8));
  const CommandBlock block = CommandBlock::Build(kStat, param1, static_cast<std::uint16_t>(track));
  ++counters_.statBlocks;
  BoardExchange result;
  const auto start = Clock::now();
  if (!Send(block.bytes)) return Fail({.outcome = Outcome::kLineFailed});
  // The wait starts when Send returns, when our block may still be on its way out, so it allows
  // line time for two blocks: ours and the reply.
  result.outcome = ReceiveBlock(
      kStat, Clock::now() + timeouts_.reply + timeouts_.LineTime(2 * kBlockSize), result);
  if (!result.ok()) return Fail(result);
  result.roundTrip = duration_cast<microseconds>(Clock::now() - start);
  result.value = reply_.param2();
  Answered();
  return result;
}

BoardExchange BoardClient::ReadTrack(int drive, int track, std::span<std::uint8_t> into) {
  const std::size_t length = into.size();
  const CommandBlock block = CommandBlock::Build(kRead, PackDriveTrack(drive, track),
                                                 static_cast<std::uint16_t>(length));
  BoardExchange result{.expected = length + 2};
  ++counters_.readBlocks;
  frame_.resize(length + 2);
  const auto start = Clock::now();
  if (!Send(block.bytes)) return Fail({.outcome = Outcome::kLineFailed});
  result.received = Take(
      frame_, Clock::now() + timeouts_.reply + timeouts_.LineTime(kBlockSize + length + 2));
  // The outcome still has its default, kTimeout, which is what Fail counts for a short frame.
  if (result.received < frame_.size()) return Fail(result);
  result.roundTrip = duration_cast<microseconds>(Clock::now() - start);
  if (!FrameGood(frame_, length)) {
    result.outcome = Outcome::kBadSum;
    return Fail(result);
  }
  // The caller's buffer is written only after the sum has matched, so a failed read leaves it as
  // it was. The two sum bytes stay behind in frame_.
  std::copy_n(frame_.begin(), length, into.begin());
  result.outcome = Outcome::kOk;
  Answered();
  return result;
}

BoardExchange BoardClient::WriteTrack(int drive, int track, std::span<const std::uint8_t> data) {
  const std::size_t length = data.size();
  const CommandBlock block = CommandBlock::Build(kWrit, PackDriveTrack(drive, track),
                                                 static_cast<std::uint16_t>(length));
  // Built before the exchange starts, so nothing delays the frame once the
  // server has said go ahead and started its 5000 ms.
  frame_.resize(length + 2);
  std::copy(data.begin(), data.end(), frame_.begin());
  AppendDataSum(frame_, length);

  BoardExchange result;
  ++counters_.writBlocks;
  const auto start = Clock::now();
  if (!Send(block.bytes)) return Fail({.outcome = Outcome::kLineFailed});
  result.outcome = ReceiveBlock(
      kWrit, Clock::now() + timeouts_.reply + timeouts_.LineTime(2 * kBlockSize), result);
  if (!result.ok()) return Fail(result);
  if (reply_.param1() != static_cast<std::uint16_t>(LinkStatus::kAccepted)) {
    // Refused: the exchange ends here, nothing else will come.
    result.outcome = Outcome::kRefused;
    result.value = reply_.param1();
    result.roundTrip = microseconds(0);
    // Counted here because this path returns without Fail, and so without draining the line.
    ++counters_.refusedWrites;
    return result;
  }

  if (!Send(frame_)) return Fail({.outcome = Outcome::kLineFailed});
  result.outcome = ReceiveBlock(
      kWsta,
      Clock::now() + timeouts_.writeStatus + timeouts_.LineTime(frame_.size() + kBlockSize),
      result);
  if (!result.ok()) return Fail(result);
  result.value = reply_.param1();
  if (result.value != static_cast<std::uint16_t>(LinkStatus::kAccepted)) {
    result.outcome = Outcome::kWriteFailed;
    return Fail(result);
  }
  result.roundTrip = duration_cast<microseconds>(Clock::now() - start);
  Answered();
  return result;
}

std::vector<std::uint8_t> BoardClient::Raw(std::span<const std::vector<std::uint8_t>> chunks,
                                           milliseconds listen) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(timeouts_.quietGap);
    // A failed write gives the same empty result as silence.
    if (!Send(chunks[i])) return {};
  }
  // Listening ends early if all 65536 bytes fill up; the resize then cuts the buffer to what
  // arrived.
  std::vector<std::uint8_t> got(1 << 16);
  got.resize(Take(got, Clock::now() + listen));
  return got;
}

bool BoardClient::AwaitAnswer(milliseconds bound, const std::function<void()>& beforeRetry,
                              milliseconds retryInterval) {
  return AwaitMask(bound, [](std::uint16_t) { return true; }, beforeRetry, retryInterval)
      .has_value();
}

std::optional<std::uint16_t> BoardClient::AwaitMask(
    milliseconds bound, const std::function<bool(std::uint16_t)>& accept,
    const std::function<void()>& beforeRetry, milliseconds retryInterval) {
  const CommandBlock probe = CommandBlock::Build(kStat, kNoDrive, 0);
  const auto end = Clock::now() + bound;
  std::optional<std::uint16_t> mask;
  do {
    // Set before beforeRetry runs, so the callback's time comes out of the interval. A bound of
    // 1000 ms with 250 ms between tries starts at most four of them, and a bound of 0 still gives
    // one, because the loop tests at its end.
    const auto tryEnd = Clock::now() + retryInterval;
    if (beforeRetry) beforeRetry();
    ++counters_.statBlocks;
    // Going through Stat here would drain the line after each unanswered try and count it as a
    // partial block.
    if (Send(probe.bytes)) {
      BoardExchange result;
      if (ReceiveBlock(kStat, tryEnd, result) == Outcome::kOk) {
        mask = reply_.param2();
        Answered();
        if (accept(*mask)) break;
      }
    }
    // The line reads as silent until the deadline even when it fails, but
    // a write that fails at once must not turn this into a busy loop.
    std::this_thread::sleep_until(tryEnd);
  } while (Clock::now() < end);
  Recover();
  return mask;
}

void BoardClient::DrainUntilQuiet(std::vector<std::uint8_t>& seen) {
  std::array<std::uint8_t, 512> scratch{};
  // A line that never falls quiet must still let the board go on.
  const auto bound = Clock::now() + timeouts_.reply + timeouts_.writeStatus +
                     timeouts_.LineTime(kMaxFrameSize);
  for (;;) {
    const std::size_t n = Take(scratch, Clock::now() + timeouts_.quietGap);
    // With the default times and no baud rate the bound is 7000 ms. It is tested after a read, so
    // the drain can run over it by about one quiet gap.
    if (n == 0 || Clock::now() > bound) return;
    seen.insert(seen.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    // Cutting to the tail keeps memory small on a line that never stops, while a go-ahead split
    // between two reads can still be found whole.
    if (seen.size() > kDrainTail)
      seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kDrainTail));
  }
}

void BoardClient::Recover() {
  std::vector<std::uint8_t> seen;
  DrainUntilQuiet(seen);
  // This is the go-ahead as the server would send it, byte for byte. A refusal carries another
  // status and does not match, so it costs no further wait.
  const CommandBlock goAhead =
      CommandBlock::Build(kWrit, static_cast<std::uint16_t>(LinkStatus::kAccepted), 0);
  if (!Contains(seen, goAhead.bytes)) return;
  // The server is waiting for a frame; let it give up (status 2) rather than
  // have it take our next blocks as track data.
  std::array<std::uint8_t, kBlockSize> status{};
  Take(status, Clock::now() + timeouts_.writeStatus);
  seen.clear();
  DrainUntilQuiet(seen);
}

}  // namespace dorvane
