#include "headless/output_lines.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace dorvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…" in UTF-8
constexpr std::size_t kReportSize = 160;
// How long Close waits past its deadline for the writer's last report.
constexpr std::chrono::milliseconds kCloseGrace{100};

std::size_t FormatReport(std::span<char, kReportSize> out, const std::string& lineName, std::uint64_t lines) {
  const int n = std::snprintf(out.data(), out.size(), "dorvane-serve: %llu %s%s dropped: the output was not being read\n",
                              static_cast<unsigned long long>(lines), lineName.c_str(), lines == 1 ? "" : "s");
  if (n <= 0) return 0;
  const std::size_t length = std::min(static_cast<std::size_t>(n), out.size() - 1);
  out[length - 1] = '\n';
  return length;
}

// The longest start of text of at most max bytes that ends between two
// UTF-8 characters.
std::string_view CutAtCharacter(std::string_view text, std::size_t max) {
  std::size_t at = std::min(max, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

void Discard(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// What the writer has taken out of the ring, to be written: whole lines and
// drop reports, each an entry that stands for the lines it holds, so that
// what a failed or abandoned write leaves can be counted.
class Stage {
 public:
  [[nodiscard]] bool Empty() const { return entries_ == 0; }
  // Room for an entry of this many bytes and the '\n' that may lead it.
  [[nodiscard]] bool Fits(std::size_t bytes) const {
    return entries_ + 2 <= ends_.size() && length_ + bytes <= text_.size();
  }
  [[nodiscard]] char* End() { return text_.data() + length_; }
  // Ends an entry of bytes just put at End().
  void Commit(std::size_t bytes, std::uint64_t lines) {
    length_ += bytes;
    ends_[entries_++] = {length_, lines};
  }
  void Put(std::string_view bytes, std::uint64_t lines) {
    std::memcpy(End(), bytes.data(), bytes.size());
    Commit(bytes.size(), lines);
  }

  [[nodiscard]] std::span<const char> Unwritten() const { return {text_.data() + written_, length_ - written_}; }
  [[nodiscard]] std::size_t Written() const { return written_; }
  void Advance(std::size_t bytes) { written_ += bytes; }

  // The lines not yet wholly written.
  [[nodiscard]] std::uint64_t LinesLeft() const {
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < entries_; ++i)
      if (ends_[i].end > written_) lines += ends_[i].lines;
    return lines;
  }
  // Whether what was written ends inside a line.
  [[nodiscard]] bool StoppedMidLine() const {
    if (written_ == 0 || written_ == length_) return false;
    for (std::size_t i = 0; i < entries_; ++i)
      if (ends_[i].end == written_) return false;
    return true;
  }
  void Clear() { length_ = written_ = entries_ = 0; }

 private:
  struct Entry {
    std::size_t end;
    std::uint64_t lines;
  };
  // A longest line and the '\n' that may lead it.
  std::array<char, kMaxOutputLine + 1> text_;
  std::array<Entry, 256> ends_;
  std::size_t length_ = 0;
  std::size_t written_ = 0;
  std::size_t entries_ = 0;
};

}  // namespace

struct OutputLines::State {
  State(int out, std::string_view name, std::size_t size, std::size_t count)
      : fd(out),
        lineName(name),
        slotSize(std::max<std::size_t>(size, 1)),
        // Room at least for a line cut short.
        slotCount(std::max(count, (16 + slotSize - 1) / slotSize)),
        maxLine(std::min(kMaxOutputLine, slotSize * slotCount)),
        ring(slotSize * slotCount),
        lines(slotCount) {
    if (::pipe(wake) != 0) {
      wake[0] = wake[1] = -1;
      return;
    }
    for (int end : wake) {
      ::fcntl(end, F_SETFD, FD_CLOEXEC);
      ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
  }
  ~State() {
    for (int end : wake)
      if (end >= 0) ::close(end);
  }

  enum class Outcome { kWritten, kFailed, kGaveUp };

  [[nodiscard]] std::size_t SlotsFor(std::size_t bytes) const { return (bytes + slotSize - 1) / slotSize; }

  // The ring as bytes: a line's slots follow one another, round the end.
  std::size_t CopyIn(std::size_t at, std::string_view bytes) {
    const std::size_t first = std::min(bytes.size(), ring.size() - at);
    std::memcpy(ring.data() + at, bytes.data(), first);
    std::memcpy(ring.data(), bytes.data() + first, bytes.size() - first);
    return (at + bytes.size()) % ring.size();
  }
  void CopyOut(std::size_t at, char* out, std::size_t bytes) const {
    const std::size_t first = std::min(bytes, ring.size() - at);
    std::memcpy(out, ring.data() + at, first);
    std::memcpy(out + first, ring.data(), bytes - first);
  }

  void Run();
  void Fill(Stage& stage, std::uint64_t& unreported, bool failed, bool brokenLine);
  Outcome WriteOut(Stage& stage);
  [[nodiscard]] std::uint64_t LinesInRing() const;
  void WriteLastReport(std::uint64_t lines, bool midLine) const;

  const int fd;
  const std::string lineName;
  const std::size_t slotSize;
  const std::size_t slotCount;
  const std::size_t maxLine;
  int wake[2] = {-1, -1};  // Close's nudge to a writer waiting on the output

  std::mutex mutex;
  std::condition_variable work;   // the writer, idle
  std::condition_variable ended;  // Close, for the writer
  // Guarded by mutex:
  struct Line {
    std::size_t bytes = 0;  // in the first slot of a line
    std::uint64_t droppedBefore = 0;
  };
  std::vector<char> ring;
  std::vector<Line> lines;
  std::size_t head = 0;
  std::size_t used = 0;
  std::uint64_t droppedSinceLastLine = 0;
  bool closing = false;
  SteadyClock::time_point deadline;
  bool abandoned = false;
  bool done = false;
};

void OutputLines::State::Run() {
  Stage stage;
  // Lost before the next line taken out of the ring and not yet reported.
  std::uint64_t unreported = 0;
  bool failed = false;      // the last write failed: wait for a new line
  bool brokenLine = false;  // the output ends inside a line
  std::unique_lock lock(mutex);
  for (;;) {
    if (stage.Empty()) Fill(stage, unreported, failed, brokenLine);
    if (stage.Empty()) {
      if (closing) break;
      work.wait(lock, [&] {
        return used > 0 || closing || (!failed && (droppedSinceLastLine > 0 || unreported > 0));
      });
      continue;
    }
    lock.unlock();
    const Outcome outcome = WriteOut(stage);
    lock.lock();
    if (outcome == Outcome::kGaveUp) break;
    if (outcome == Outcome::kWritten) {
      failed = brokenLine = false;
    } else {
      failed = true;
      unreported += stage.LinesLeft();
      if (stage.Written() > 0) brokenLine = stage.StoppedMidLine();
    }
    stage.Clear();
  }

  const std::uint64_t lost = unreported + stage.LinesLeft() + droppedSinceLastLine + LinesInRing();
  const bool midLine = stage.Written() > 0 ? stage.StoppedMidLine() : brokenLine;
  used = 0;
  droppedSinceLastLine = 0;
  const bool mayWrite = !abandoned;
  lock.unlock();
  if (lost > 0 && mayWrite) WriteLastReport(lost, midLine);
  lock.lock();
  done = true;
  ended.notify_all();
}

// Takes lines out of the ring while they fit, each after the report of what
// was dropped before it.
void OutputLines::State::Fill(Stage& stage, std::uint64_t& unreported, bool failed, bool brokenLine) {
  bool led = !brokenLine;
  const auto room = [&](std::size_t bytes) {
    if (!stage.Fits(bytes + (led ? 0 : 1))) return false;
    if (!led) stage.Put("\n", 0);
    led = true;
    return true;
  };
  const auto report = [&] {
    if (unreported == 0) return true;
    std::array<char, kReportSize> text;
    const std::size_t length = FormatReport(text, lineName, unreported);
    if (!room(length)) return false;
    stage.Put({text.data(), length}, unreported);
    unreported = 0;
    return true;
  };
  while (used > 0) {
    Line& line = lines[head];
    unreported += std::exchange(line.droppedBefore, 0);
    if (!report() || !room(line.bytes)) return;
    CopyOut(head * slotSize, stage.End(), line.bytes);
    stage.Commit(line.bytes, 1);
    const std::size_t slots = SlotsFor(line.bytes);
    head = (head + slots) % slotCount;
    used -= slots;
  }
  // After a failure a report alone would only fail again.
  if (failed) return;
  unreported += std::exchange(droppedSinceLastLine, 0);
  report();
}

// Writes the stage, waiting for the output to take bytes rather than in a
// write it may never finish: a pipe with room for PIPE_BUF bytes takes a
// write of that size whole.
OutputLines::State::Outcome OutputLines::State::WriteOut(Stage& stage) {
  while (!stage.Unwritten().empty()) {
    int timeout = -1;
    {
      const std::lock_guard lock(mutex);
      if (closing) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return Outcome::kGaveUp;
        timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
      }
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return Outcome::kFailed;
    }
    if (fds[1].revents != 0) Discard(wake[0]);
    if (fds[0].revents == 0) continue;
    const std::span<const char> bytes = stage.Unwritten();
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxOutputLine));
    if (n > 0) {
      stage.Advance(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Outcome::kFailed;
  }
  return Outcome::kWritten;
}

std::uint64_t OutputLines::State::LinesInRing() const {
  std::uint64_t count = 0;
  for (std::size_t at = head, left = used; left > 0;) {
    const Line& line = lines[at];
    count += 1 + line.droppedBefore;
    const std::size_t slots = SlotsFor(line.bytes);
    at = (at + slots) % slotCount;
    left -= slots;
  }
  return count;
}

// Only if the output takes it at once: the deadline has passed.
void OutputLines::State::WriteLastReport(std::uint64_t count, bool midLine) const {
  std::array<char, kReportSize + 1> text;
  text[0] = '\n';
  const std::size_t length = FormatReport(std::span<char, kReportSize>(text.data() + 1, kReportSize), lineName, count);
  pollfd p{fd, POLLOUT, 0};
  if (length == 0 || ::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  const std::size_t from = midLine ? 0 : 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data() + from, length + 1 - from);
}

OutputLines::OutputLines(int fd, std::string_view lineName, std::size_t slotSize, std::size_t slots)
    : state_(std::make_shared<State>(fd, lineName, slotSize, slots)) {
  // Signals go to the other threads: the writer only waits on its output.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  writer_ = std::thread([state = state_] { state->Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

OutputLines::~OutputLines() { Close(SteadyClock::now() + kOutputCloseBound); }

void OutputLines::Post(std::string_view line) {
  State& s = *state_;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string_view ellipsis;
  if (line.size() + 1 > s.maxLine) {
    line = CutAtCharacter(line, s.maxLine - 1 - kEllipsis.size());
    ellipsis = kEllipsis;
  }
  const std::size_t bytes = line.size() + ellipsis.size() + 1;
  const std::size_t slots = s.SlotsFor(bytes);
  {
    const std::lock_guard lock(s.mutex);
    if (s.closing) return;
    if (slots > s.slotCount - s.used) {
      ++s.droppedSinceLastLine;
      return;
    }
    const std::size_t first = (s.head + s.used) % s.slotCount;
    s.lines[first] = {bytes, std::exchange(s.droppedSinceLastLine, 0)};
    std::size_t at = s.CopyIn(first * s.slotSize, line);
    at = s.CopyIn(at, ellipsis);
    s.CopyIn(at, "\n");
    s.used += slots;
  }
  s.work.notify_one();
}

void OutputLines::Close(SteadyClock::time_point deadline) {
  if (!writer_.joinable()) return;
  State& s = *state_;
  {
    const std::lock_guard lock(s.mutex);
    s.closing = true;
    s.deadline = deadline;
  }
  s.work.notify_one();
  const char nudge = 1;
  [[maybe_unused]] const ssize_t n = ::write(s.wake[1], &nudge, 1);
  std::unique_lock lock(s.mutex);
  if (s.ended.wait_until(lock, deadline + kCloseGrace, [&] { return s.done; })) {
    lock.unlock();
    writer_.join();
    return;
  }
  // Caught in a write that the output never takes; it ends when that write
  // does, and writes nothing more.
  s.abandoned = true;
  lock.unlock();
  writer_.detach();
}

}  // namespace dorvane
