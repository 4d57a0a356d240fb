// OutputLines on real pipes and files: whole lines in order, a reader that
// stops reading or goes away never holding up the poster, and every line
// lost said where it was lost.
#include "headless/output_lines.h"

#include <array>
#include <csignal>
#include <optional>
#include <utility>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "temp_dir.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReportStart = "dorvane-serve: ";
constexpr std::string_view kReportEnd = " dropped: the output was not being read";

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int writeEnd() const { return fds_[1]; }
  // The smallest a pipe gets: it fills after a few dozen lines.
  void Shrink() const { ::fcntl(fds_[1], F_SETPIPE_SZ, 4096); }
  void CloseRead() { Close(0); }
  void CloseWrite() { Close(1); }

  // Reads until done(text so far), the end of the pipe, or `within`; the
  // bound only keeps a broken build from hanging the test.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds within = 10s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done(text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char bytes[65536];
      const ssize_t n = ::read(fds_[0], bytes, sizeof bytes);
      if (n <= 0) break;
      text.append(bytes, static_cast<std::size_t>(n));
    }
    return text;
  }
  std::string ReadToEnd() {
    return ReadUntil([](const std::string&) { return false; });
  }

 private:
  void Close(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }
  int fds_[2];
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The count of a drop report, or nothing for any other line.
std::optional<std::uint64_t> Reported(std::string_view line) {
  if (!line.starts_with(kReportStart) || !line.ends_with(kReportEnd)) return std::nullopt;
  line.remove_prefix(kReportStart.size());
  line.remove_suffix(kReportEnd.size());
  const bool one = line.ends_with(" trace line");
  if (!one && !line.ends_with(" trace lines")) return std::nullopt;
  line.remove_suffix(one ? std::string_view(" trace line").size() : std::string_view(" trace lines").size());
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
  if (error != std::errc() || end != line.data() + line.size() || (count == 1) != one) return std::nullopt;
  return count;
}

// Lines "<prefix>0", "<prefix>1" ... as posted, with drop reports between.
struct Accounting {
  std::uint64_t written = 0;
  std::uint64_t reported = 0;
  // Each gap in the numbers is exactly what the report in it says.
  bool gapsReported = true;
};
Accounting Account(const std::string& text, const std::string& prefix) {
  Accounting a;
  std::uint64_t pending = 0;
  for (const std::string& line : Lines(text)) {
    if (const std::optional<std::uint64_t> count = Reported(line)) {
      pending += *count;
      continue;
    }
    if (line != prefix + std::to_string(a.written + a.reported + pending)) a.gapsReported = false;
    a.reported += std::exchange(pending, 0);
    ++a.written;
  }
  a.reported += pending;
  return a;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Posters on four threads, lines of many lengths over small slots (so that
// lines take several and wrap round the ring), a reader that keeps up as it
// can: every line comes out whole, each thread's in order, and what the
// ring could not take is counted to the line.
TEST(OutputLines, LinesFromManyThreadsComeOutWholeAndInOrder) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  const auto lineOf = [](int thread, int n) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(n) + " " +
           std::string(static_cast<std::size_t>((n * 7 + thread) % 150), static_cast<char>('a' + thread));
  };
  std::string text;
  std::thread reader([&] { text = pipe.ReadToEnd(); });
  {
    OutputLines out(pipe.writeEnd(), "trace line", 32, 64);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        for (int n = 0; n < kPerThread; ++n) out.Post(lineOf(t, n));
      });
    for (std::thread& poster : posters) poster.join();
  }
  pipe.CloseWrite();
  reader.join();

  std::array<int, kThreads> next{};
  std::uint64_t written = 0;
  std::uint64_t reported = 0;
  for (const std::string& line : Lines(text)) {
    if (const std::optional<std::uint64_t> count = Reported(line)) {
      reported += *count;
      continue;
    }
    int thread = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &n), 2) << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_GE(n, next[static_cast<std::size_t>(thread)]) << line;
    EXPECT_EQ(line, lineOf(thread, n));
    next[static_cast<std::size_t>(thread)] = n + 1;
    ++written;
  }
  EXPECT_EQ(written + reported, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_TRUE(text.empty() || text.back() == '\n');
}

// What a line becomes: its one '\n', and a cut past the longest line or the
// ring, at a character boundary, that says so.
TEST(OutputLines, LongLinesAreCutVisibly) {
  const std::string e = "\xC3\xA9";           // "é", two bytes
  const std::string ellipsis = "\xE2\x80\xA6";  // "…"
  struct Case {
    const char* what;
    std::size_t slotSize;
    std::size_t slots;
    std::string line;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"empty", 256, 64, "", "\n"},
      {"its own newline", 256, 64, "a\n", "a\n"},
      {"the longest line", 256, 64, std::string(4095, 'a'), std::string(4095, 'a') + "\n"},
      {"one byte more", 256, 64, std::string(4096, 'a'), std::string(4092, 'a') + ellipsis + "\n"},
      {"a character across the cut", 256, 64, std::string(4091, 'a') + e + "bbb",
       std::string(4091, 'a') + ellipsis + "\n"},
      {"longer than the ring", 16, 8, std::string(200, 'x'), std::string(124, 'x') + ellipsis + "\n"},
      {"the whole ring", 16, 8, std::string(127, 'x'), std::string(127, 'x') + "\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir.path() / "out").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      OutputLines out(fd, "log line", c.slotSize, c.slots);
      out.Post(c.line);
    }
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.written);
  }
}

// A pipe nobody reads: 100,000 posts return; once the pipe is read, the
// lines come with the count of those dropped in the place of each gap: also
// for lines posted while older ones still wait. Then a stop with the pipe
// full again is not held by it.
TEST(OutputLines, APipeNobodyReadsHoldsNothingUp) {
  Pipe pipe;
  pipe.Shrink();
  constexpr std::uint64_t kLines = 100000;
  constexpr std::uint64_t kLater = 100;
  // More lines than the writer takes out at a time.
  OutputLines out(pipe.writeEnd(), "trace line", 160, 1024);
  for (std::uint64_t n = 0; n < kLines; ++n) out.Post("line " + std::to_string(n));

  // Enough for the writer to take lines out of the ring once more, far from
  // enough to empty it.
  std::string text = pipe.ReadUntil([](const std::string& t) { return t.size() > 2 * kMaxOutputLine; });
  for (std::uint64_t n = kLines; n < kLines + kLater; ++n) out.Post("line " + std::to_string(n));
  text += pipe.ReadUntil([&](const std::string& t) {
    const Accounting a = Account(text + t, "line ");
    return a.written + a.reported == kLines + kLater;
  });
  const Accounting read = Account(text, "line ");
  EXPECT_TRUE(read.gapsReported) << text;
  EXPECT_EQ(read.written + read.reported, kLines + kLater);
  EXPECT_GT(read.reported, 0u);
  EXPECT_EQ(Lines(text).back(), "line " + std::to_string(kLines + kLater - 1));

  // Full once more, then closed: Close gives up at its deadline, the lines
  // that got out whole.
  for (std::uint64_t n = 0; n < kLines; ++n) out.Post("more " + std::to_string(n));
  out.Close(std::chrono::steady_clock::now() + 200ms);
  pipe.CloseWrite();
  const std::string rest = pipe.ReadToEnd();
  const Accounting more = Account(rest, "more ");
  EXPECT_TRUE(more.gapsReported) << rest;
  EXPECT_GT(more.written, 0u);
  EXPECT_LT(more.written + more.reported, kLines);
  EXPECT_TRUE(rest.ends_with('\n'));
}

// The reader closed its end: writes fail with EPIPE (SIGPIPE is ignored, as
// dorvane-serve ignores it), lines are discarded, and nothing spins or hangs.
TEST(OutputLines, AReaderThatWentAwayCostsNoHangAndNoSpin) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  OutputLines out(pipe.writeEnd(), "trace line", 160, 256);
  out.Post("before");
  EXPECT_EQ(pipe.ReadUntil([](const std::string& t) { return t == "before\n"; }), "before\n");
  pipe.CloseRead();
  for (int n = 0; n < 10000; ++n) out.Post("line " + std::to_string(n));

  // A writer that retried the dead pipe would burn a core meanwhile.
  const double before = CpuSeconds();
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(CpuSeconds() - before, 0.2);
  for (int n = 0; n < 100; ++n) out.Post("after " + std::to_string(n));
  out.Close(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace dorvane::testing
