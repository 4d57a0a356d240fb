// The board's side of the command link: one call per exchange ("STAT",
// "READ", "WRIT" with its frame and "WSTA"), each bounded by the board's own
// time-outs, over any BoardLine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "board_sim/board_line.h"
#include "drive_service/command_link.h"
#include "drive_service/line_counters.h"

namespace dorvane {

// How long the board waits. The server answers as soon as a block is in; the
// only long wait on its side is the 5000 ms it allows a track-write frame.
struct BoardTimeouts {
  // For a "READ" frame, a "WRIT" reply and a "STAT" reply, beyond line time.
  std::chrono::milliseconds reply{1000};
  // For "WSTA" once the frame is sent, beyond line time: more than the
  // server's 5000 ms, so a frame it gives up on still gets its status 2.
  std::chrono::milliseconds writeStatus{6000};
  // Silence kept after a failed exchange so the server drops any partial
  // block (it needs 10 ms without bytes; a busy machine may take longer).
  std::chrono::milliseconds quietGap{50};
  // Bits per second of a real line, whose transfer time (10 bits a byte) is
  // added to each wait; 0 for a pseudo-terminal, which has no speed.
  int baudRate = 0;

  [[nodiscard]] std::chrono::microseconds LineTime(std::size_t bytes) const;
};

enum class Outcome {
  kOk,
  kTimeout,      // no answer, or not all of it, within the board's time-out
  kBadSum,       // a "READ" frame whose sum does not match its data
  kBadReply,     // a reply block with a wrong checksum or unexpected letters
  kRefused,      // "WRIT" answered with a non-zero status; no frame was sent
  kWriteFailed,  // "WSTA" with a non-zero status
  kLineFailed,   // the line would not take our bytes
};

[[nodiscard]] std::string_view OutcomeName(Outcome outcome);

struct BoardExchange {
  Outcome outcome = Outcome::kTimeout;
  // From handing the first byte to the line to the last byte of the answer;
  // zero when no full answer came.
  std::chrono::microseconds roundTrip{};
  // "STAT": the loaded-slot mask; "WRIT" refused or "WSTA" failed: its status.
  std::uint16_t value = 0;
  // Bytes of the awaited answer that did arrive (of a frame, or a block).
  std::size_t received = 0;
  std::size_t expected = 0;

  [[nodiscard]] bool ok() const { return outcome == Outcome::kOk; }
};

class BoardClient {
 public:
  // counters, when given, tally the line from the board's side: the blocks
  // sent by kind; answers with a bad sum or the wrong letters; answers that
  // stopped short or never came (as partial blocks); "WSTA" 2 and 3 and
  // "WRIT" refusals received; bytes both ways and the last good answer.
  explicit BoardClient(BoardLine& line, BoardTimeouts timeouts = {}, LineCounters* counters = nullptr);

  // "STAT": drive 0 to 255, head-load flag 0 (not loaded) to 255, track.
  BoardExchange Stat(int drive, int headLoad, int track);

  // "READ" of into.size() bytes (at most 65535); into holds the track on kOk.
  BoardExchange ReadTrack(int drive, int track, std::span<std::uint8_t> into);

  // "WRIT", then on status 0 the frame of data (at most 65535 bytes), then
  // "WSTA". kOk only when both statuses are 0.
  BoardExchange WriteTrack(int drive, int track, std::span<const std::uint8_t> data);

  // Sends the bytes as they are and returns whatever arrives until listen
  // has passed. Chunks go out one after another, with the quiet gap between
  // them, so a partial block can be left to be dropped.
  std::vector<std::uint8_t> Raw(std::span<const std::vector<std::uint8_t>> chunks,
                                std::chrono::milliseconds listen);

  // Sends "STAT" for no drive (255, head not loaded) until the far side
  // answers or bound has passed, trying every retry interval. beforeRetry, if
  // given, runs before each try (a pseudo-terminal drops the tries nobody has
  // read). Late answers to earlier tries are drained before this returns.
  bool AwaitAnswer(std::chrono::milliseconds bound,
                   const std::function<void()>& beforeRetry = {},
                   std::chrono::milliseconds retryInterval = std::chrono::milliseconds(250));

  // The same tries, until an answer's loaded-slot mask satisfies accept or
  // bound has passed. Returns the mask of the last answer, nothing when no
  // try was answered; the caller tests it again to tell which ended the wait.
  std::optional<std::uint16_t> AwaitMask(
      std::chrono::milliseconds bound, const std::function<bool(std::uint16_t)>& accept,
      const std::function<void()>& beforeRetry = {},
      std::chrono::milliseconds retryInterval = std::chrono::milliseconds(250));

  // Keeps the line quiet for the quiet gap and takes whatever still arrives
  // (a late frame or reply), until a full gap passes in silence. A late "WRIT"
  // go-ahead found among those bytes means the server now waits for a frame
  // it will not get: its "WSTA" is awaited too. Every failed exchange calls
  // this before returning.
  void Recover();

  [[nodiscard]] const BoardTimeouts& timeouts() const { return timeouts_; }
  [[nodiscard]] const LineCounters& counters() const { return counters_; }

 private:
  using Clock = BoardLine::Clock;

  BoardExchange Fail(BoardExchange result);
  // The line, with what passes counted.
  bool Send(std::span<const std::uint8_t> bytes);
  std::size_t Take(std::span<std::uint8_t> into, Clock::time_point deadline);
  void Answered();
  // Reads one reply block; kOk when it is whole, valid and has the letters.
  Outcome ReceiveBlock(std::string_view letters, Clock::time_point deadline, BoardExchange& result);
  // Takes bytes until a quiet gap; appends at most a bounded tail of them.
  void DrainUntilQuiet(std::vector<std::uint8_t>& seen);

  BoardLine& line_;
  BoardTimeouts timeouts_;
  std::vector<std::uint8_t> frame_;
  CommandBlock reply_;
  LineCounters ownCounters_;
  LineCounters& counters_;
};

}  // namespace dorvane
