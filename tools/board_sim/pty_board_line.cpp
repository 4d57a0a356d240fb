/*
 * Moves bytes over a non-blocking descriptor with poll, and creates the pseudo-terminal pair whose
 * master end the board uses. Create opens and prepares both ends, then hands them to a
 * PtyBoardLine, which closes them; the FdBoardLine beneath it only borrows the master. Reads and
 * writes are both bounded by a deadline, so a far end that is silent or stuck costs time but
 * cannot block the run for good.
 */
#include "board_sim/pty_board_line.h"

#ifdef Q_OS_UNIX

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace dorvane {

namespace {

// Bounds a write to a far end that has stopped reading.
constexpr auto kWriteDrain = std::chrono::seconds(15);
// How often a hung-up line is looked at again: the far end may reopen it.
constexpr auto kHangUpRetry = std::chrono::milliseconds(10);

// Rounds up, so 0.3 ms left becomes 1 and poll sleeps instead of spinning on 0. A deadline in the
// past gives 0, because poll would take a negative value as waiting without limit.
int MillisecondsUntil(BoardLine::Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BoardLine::Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

bool MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

FdBoardLine::FdBoardLine(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool FdBoardLine::Write(std::span<const std::uint8_t> bytes) {
  // One deadline for the whole write; progress does not extend it. On false, part of the bytes may
  // already have gone out.
  const auto deadline = Clock::now() + kWriteDrain;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, left);
  }
  return true;
}

// Returns how many bytes came, which is fewer than asked for when the deadline passes first. Even
// with a deadline already past, poll runs once with 0 and bytes that are waiting are still taken.
std::size_t FdBoardLine::ReadUntil(std::span<std::uint8_t> into, Clock::time_point deadline) {
  std::size_t total = 0;
  while (total < into.size()) {
    const int left = MillisecondsUntil(deadline);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // deadline
    if (p.revents & POLLIN) {
      const ssize_t n = ::read(fd_, into.data() + total, into.size() - total);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    // Hung up (no slave open) or failed: silent, but look again shortly.
    if (left == 0) break;
    // A hung-up descriptor makes poll return at once, so without this pause the loop would spin
    // until the deadline. The pause is cut short so it does not overrun that deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(kHangUpRetry, deadline - Clock::now()));
  }
  return total;
}

Result<std::unique_ptr<PtyBoardLine>> PtyBoardLine::Create() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0)
    return Status::Failure(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  const char* name = nullptr;
  int slave = -1;
  if (::grantpt(master) == 0 && ::unlockpt(master) == 0 && (name = ::ptsname(master)) != nullptr)
    slave = ::open(name, O_RDWR | O_NOCTTY);
  // Raw mode is set before anyone learns the name, so no byte is echoed or translated. The message
  // is built before the closes, which could change errno.
  if (slave < 0 || !MakeRaw(slave)) {
    Status failed =
        Status::Failure(std::string("cannot set up the pseudo-terminal's slave: ") + std::strerror(errno));
    if (slave >= 0) ::close(slave);
    ::close(master);
    return failed;
  }
  return std::make_unique<PtyBoardLine>(Key{}, master, slave, name);
}

PtyBoardLine::PtyBoardLine(Key, int master, int slave, std::string slavePath)
    : FdBoardLine(master), master_(master), slave_(slave), slavePath_(std::move(slavePath)) {}

PtyBoardLine::~PtyBoardLine() {
  ::close(slave_);
  ::close(master_);
}

std::string PtyBoardLine::portName() const {
  const std::string dev = "/dev/";
  return slavePath_.starts_with(dev) ? slavePath_.substr(dev.size()) : slavePath_;
}

// What the master has written waits in the slave's input queue, hence the flush of input on the
// slave's descriptor.
void PtyBoardLine::DropUnread() { ::tcflush(slave_, TCIFLUSH); }

}  // namespace dorvane

#endif  // Q_OS_UNIX
