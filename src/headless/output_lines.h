// Whole lines for one output of dorvane-serve (stdout or stderr), taken from
// any thread without waiting for the output, and written by a thread of its
// own. A reader that stops reading, a terminal on hold or a pipe nobody
// drains costs lines, never the serving:
//
//   - lines wait in a fixed ring of slots, allocated once; a line takes as
//     many slots in a row as it needs;
//   - when the ring is full a new line is dropped and counted; once the
//     output takes lines again, one line says how many, where they were:
//       dorvane-serve: 1234 trace lines dropped: the output was not being read
//   - an output that fails (a pipe whose reader went away: EPIPE, as SIGPIPE
//     is ignored) costs the lines it refused, counted the same way; the
//     writer tries again only when a new line comes, so it never spins;
//   - at the end the writer has until a deadline to write what is queued;
//     what is left then is counted in a last drop report, written if the
//     output has room for it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

namespace dorvane {

// The longest line, its '\n' included: one write of at most PIPE_BUF bytes
// on Linux, so that another writer of the same pipe never cuts into it.
inline constexpr std::size_t kMaxOutputLine = 4096;

// What the destructor gives the writer to write what is queued.
inline constexpr std::chrono::seconds kOutputCloseBound{2};

class OutputLines {
 public:
  // fd is not owned and must stay open until Close. lineName names a line in
  // the drop report, singular ("trace line"); slots of slotSize bytes each.
  OutputLines(int fd, std::string_view lineName, std::size_t slotSize, std::size_t slots);
  // Close(now + kOutputCloseBound) unless closed already.
  ~OutputLines();
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // Queues one line, with or without its ending '\n' (one is written either
  // way). Safe from any thread; waits at most for another Post or for the
  // writer taking a few KiB out of the ring, never for the output; allocates
  // nothing. A line longer than kMaxOutputLine (or than the ring) is cut at a
  // character boundary and ends in "…". Dropped when the ring has no room;
  // ignored once Close has begun.
  void Post(std::string_view line);

  // Lets the writer write what is queued until the deadline, then count the
  // rest in a last drop report, and returns: at the deadline plus a moment at
  // most, even when the writer is caught in a write the output never takes
  // (then the writer is left to end on its own, touching the output no more).
  // Later calls return at once.
  void Close(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  // Shared with the writer, which may outlive this object (see Close).
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace dorvane
