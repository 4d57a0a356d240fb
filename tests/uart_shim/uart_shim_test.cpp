// The UART shim seen from the program's side of a pseudo-terminal. Each suite
// runs under the line CMake gives it in DORVANE_UART; the sizes come in as
// definitions.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include "pty_pair.h"
#include "uart_shim_counters.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::PtyPair;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Fd OpenSlave(const PtyPair& pty, bool nonBlocking = true) {
  return Fd(::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0)));
}

Bytes Pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return out;
}

ssize_t Write(const Fd& fd, const Bytes& bytes, std::size_t from = 0) {
  return ::write(fd.get(), bytes.data() + from, bytes.size() - from);
}

// One write more than an empty line's buffer holds; returns what it took.
ssize_t Fill(const Fd& fd) { return Write(fd, Pattern(16 * 1024)); }

DorvaneUartCounters Counters() {
  const auto counters = testing::UartShimCounters();
  return counters ? *counters : DorvaneUartCounters{};
}

class Shaped : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    const auto counters = testing::UartShimCounters();
    ASSERT_TRUE(counters && counters->shaping) << "run under LD_PRELOAD with DORVANE_UART";
  }
  PtyPair pty;
};

// txbuf=64 at 300 baud: a byte leaves every 33 ms, so nothing drains between
// two calls.
using SlowLine = Shaped;

TEST_F(SlowLine, NonBlockingWriteTakesWhatTheBufferHoldsThenEagain) {
  const Fd slave = OpenSlave(pty);
  const Bytes data = Pattern(10 * 1024);
  const DorvaneUartCounters before = Counters();

  EXPECT_EQ(Write(slave, data), SLOW_TXBUF);
  errno = 0;
  EXPECT_EQ(Write(slave, data, SLOW_TXBUF), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pty.Receive(SLOW_TXBUF + 1, 300ms), Bytes(data.begin(), data.begin() + SLOW_TXBUF));

  const DorvaneUartCounters after = Counters();
  EXPECT_EQ(after.bytes - before.bytes, static_cast<std::uint64_t>(SLOW_TXBUF));
  EXPECT_EQ(after.partial - before.partial, 1u);
  EXPECT_EQ(after.full - before.full, 1u);
}

TEST_F(SlowLine, WritevIsCutAtTheBufferAcrossItsVectors) {
  const Fd slave = OpenSlave(pty);
  const Bytes data = Pattern(3 * 40);
  iovec parts[3];
  for (int i = 0; i < 3; ++i)
    parts[i] = iovec{const_cast<std::uint8_t*>(data.data()) + i * 40, 40};

  EXPECT_EQ(::writev(slave.get(), parts, 3), SLOW_TXBUF);
  errno = 0;
  EXPECT_EQ(::writev(slave.get(), parts, 3), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pty.Receive(SLOW_TXBUF + 1, 300ms), Bytes(data.begin(), data.begin() + SLOW_TXBUF));
}

TEST_F(SlowLine, TheMasterSideIsNotShaped) {
  const Fd slave = OpenSlave(pty);
  ASSERT_EQ(Fill(slave), SLOW_TXBUF);
  pollfd p{pty.master(), POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLOUT);
  const Bytes data = Pattern(10 * 1024);
  EXPECT_EQ(::write(pty.master(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// A closed pty's number comes back for the next one, most often on the same
// descriptor; the new line starts empty.
TEST_F(SlowLine, ANewPtyOnAReusedNumberStartsEmpty) {
  std::string firstPath;
  {
    PtyPair first;
    ASSERT_TRUE(first.ok());
    firstPath = first.slavePath();
    const Fd slave = OpenSlave(first);
    ASSERT_EQ(Fill(slave), SLOW_TXBUF);
  }
  PtyPair second;
  ASSERT_TRUE(second.ok());
  const Fd slave = OpenSlave(second);
  EXPECT_EQ(Fill(slave), SLOW_TXBUF) << firstPath << " then " << second.slavePath();
}

// txbuf=1024 at 19200 baud: POLLOUT comes back once fewer than 256 bytes
// wait, 400 ms after the buffer was full.
using Line = Shaped;

// One entry waited on each way a program may reach the shim.
using PollFn = std::function<int(pollfd&, int timeoutMs)>;
timespec Timespec(int ms) { return timespec{ms / 1000, (ms % 1000) * 1'000'000L}; }
int PlainPoll(pollfd& p, int ms) {
  int (*const fn)(pollfd*, nfds_t, int) = &::poll;
  return fn(&p, 1, ms);
}
int PlainPpoll(pollfd& p, int ms) {
  const timespec t = Timespec(ms);
  return ::ppoll(&p, 1, ms < 0 ? nullptr : &t, nullptr);
}
// Fortified code calls __poll_chk and __ppoll_chk for an array of known size
// and a count known only at run time.
volatile nfds_t g_one = 1;
int CheckedPoll(pollfd& p, int ms) {
  pollfd fds[1] = {p};
  const int n = ::poll(fds, g_one, ms);
  p = fds[0];
  return n;
}
int CheckedPpoll(pollfd& p, int ms) {
  pollfd fds[1] = {p};
  const timespec t = Timespec(ms);
  const int n = ::ppoll(fds, g_one, ms < 0 ? nullptr : &t, nullptr);
  p = fds[0];
  return n;
}

TEST_F(Line, PollOutIsHeldUntilTheBufferDrainsThenComesUnasked) {
  const std::vector<std::pair<const char*, PollFn>> waits{
      {"poll", PlainPoll},
      {"ppoll", PlainPpoll},
      {"__poll_chk", CheckedPoll},
      {"__ppoll_chk", CheckedPpoll}};
  for (const auto& [name, wait] : waits) {
    PtyPair line;
    ASSERT_TRUE(line.ok());
    const Fd slave = OpenSlave(line);
    ASSERT_EQ(Fill(slave), LINE_TXBUF) << name;

    pollfd p{slave.get(), POLLOUT, 0};
    EXPECT_EQ(wait(p, 20), 0) << name;
    EXPECT_EQ(p.revents, 0) << name;
    EXPECT_EQ(p.events, POLLOUT) << name;
    // No time-out: the wait must end by itself when the line drains.
    EXPECT_EQ(wait(p, -1), 1) << name;
    EXPECT_EQ(p.revents, POLLOUT) << name;
    EXPECT_GE(Write(slave, Pattern(LINE_TXBUF)), LINE_TXBUF - LINE_WAKE) << name;
  }
}

TEST_F(Line, AFullLineStillReportsWhatElseWasAsked) {
  const Fd slave = OpenSlave(pty);
  ASSERT_EQ(Fill(slave), LINE_TXBUF);
  pty.Send({0x42});
  pollfd p{slave.get(), POLLIN | POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(p.revents, POLLIN);
  EXPECT_EQ(p.events, POLLIN | POLLOUT);
}

TEST_F(Line, BlockingWriteWaitsForRoomAndWritesEverything) {
  const Fd slave = OpenSlave(pty, false);
  const Bytes data = Pattern(2 * LINE_TXBUF);
  EXPECT_EQ(Write(slave, data), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(pty.Receive(data.size(), 2s), data);
}

TEST_F(Line, TcdrainWaitsUntilTheBufferIsEmpty) {
  const Fd slave = OpenSlave(pty);
  ASSERT_EQ(Fill(slave), LINE_TXBUF);
  ASSERT_EQ(::tcdrain(slave.get()), 0);
  EXPECT_EQ(Write(slave, Pattern(LINE_TXBUF)), LINE_TXBUF);
}

// As the product writes: a write notifier on a non-blocking line, in the
// event loop. Each wake-up must find room; a wake-up on a full line would
// write nothing.
TEST_F(Line, WriteNotifierWakesTheEventLoopWhenTheLineDrains) {
  const Fd slave = OpenSlave(pty);
  const Bytes data = Pattern(3 * LINE_TXBUF);
  std::size_t sent = 0;
  int wakeUps = 0;
  int emptyWakeUps = 0;
  QEventLoop loop;
  QSocketNotifier notifier(slave.get(), QSocketNotifier::Write);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    ++wakeUps;
    const ssize_t n = Write(slave, data, sent);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else
      ++emptyWakeUps;
    if (sent == data.size()) loop.quit();
  });
  QTimer::singleShot(10s, &loop, &QEventLoop::quit);
  loop.exec();

  EXPECT_EQ(sent, data.size());
  EXPECT_EQ(emptyWakeUps, 0);
  EXPECT_GE(wakeUps, 3);
  EXPECT_EQ(pty.Receive(data.size(), 2s), data);
}

// refuse=3 on the same line.
using Refusal = Shaped;

TEST_F(Refusal, EveryThirdNonBlockingWriteIsRefusedThoughThereIsRoom) {
  const Fd slave = OpenSlave(pty);
  const Bytes ten = Pattern(10);
  for (int call = 1; call <= 7; ++call) {
    errno = 0;
    const ssize_t n = Write(slave, ten);
    if (call % 3 == 0) {
      EXPECT_EQ(n, -1) << call;
      EXPECT_EQ(errno, EAGAIN) << call;
      pollfd p{slave.get(), POLLOUT, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 1) << call;
    } else {
      EXPECT_EQ(n, 10) << call;
    }
  }
  EXPECT_EQ(pty.Receive(51, 300ms).size(), 50u);
}

TEST_F(Refusal, BlockingWritesAreNotRefused) {
  const Fd slave = OpenSlave(pty, false);
  for (int call = 1; call <= 6; ++call) EXPECT_EQ(Write(slave, Pattern(10)), 10) << call;
}

// Loaded without DORVANE_UART: the pty as it is.
TEST(Unshaped, WithoutTheVariableNothingChanges) {
  const auto counters = testing::UartShimCounters();
  ASSERT_TRUE(counters) << "run under LD_PRELOAD";
  EXPECT_FALSE(counters->shaping);

  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Fd slave = OpenSlave(pty);
  pollfd p{slave.get(), POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  const Bytes data = Pattern(10 * 1024);
  EXPECT_EQ(Write(slave, data), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(testing::UartShimCounters()->bytes, 0u);
}

}  // namespace
}  // namespace dorvane
