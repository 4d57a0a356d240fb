// A serial line as a UART gives it, for tests that run on pseudo-terminals.
//
// A pty takes 64 KiB at once and never makes a writer wait; a UART has a few
// KiB of transmit buffer that empties at the baud rate (10 bits a byte), and a
// non-blocking write that finds it full fails with EAGAIN. Loaded with
// LD_PRELOAD, this library gives writes to pty slaves that behaviour:
//
//   DORVANE_UART="txbuf=4096,baud=460800,wake=256,refuse=3"
//   LD_PRELOAD=/path/to/libdorvane_uart_shim.so program ...
//
//   txbuf   transmit buffer in bytes (default 4096)
//   baud    line rate; the buffer drains at baud/10 bytes a second (460800)
//   wake    poll reports POLLOUT only while fewer bytes than this wait, as
//           the kernel's serial drivers do (WAKEUP_CHARS, 256; at most txbuf)
//   refuse  every Nth write to a non-blocking line fails with EAGAIN though
//           there is room, as a driver's queue momentarily full (0: never)
//
// Without DORVANE_UART (or with it empty) every call passes straight through.
//
// What is shaped: descriptors that are pty slaves (character devices of
// majors 136..143), decided by fstat on each call since descriptors are
// reused; the master side and everything else pass through. A line is
// forgotten when the last descriptor that wrote or waited on it is closed,
// and is told apart by its device number and its inode's change time, so a
// new pty on a closed one's number starts empty. Each line keeps the time at
// which its buffer will be empty; what is still in it follows from the clock.
//
// - write, writev: non-blocking, a full buffer or a refusal gives EAGAIN,
//   otherwise as much as there is room for is written (a partial write);
//   blocking, the call waits for room until everything is written.
// - poll, ppoll (and their _FORTIFY_SOURCE forms): POLLOUT on a shaped line
//   that is not below `wake` is left out of the real call, whose time-out is
//   cut to the moment it will be, and reported when it is; the entry's other
//   events are waited for as asked. glib's loop uses poll, Qt's own ppoll.
// - tcdrain waits until the buffer is empty.
//
// dorvane_uart_counters() (see uart_shim_counters.h) tells a test what the
// shim did; look it up with dlsym(RTLD_DEFAULT, ...).

// The fortified headers define poll and ppoll as inline wrappers of their own;
// this file defines the real symbols.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uart_shim_counters.h"

namespace {

using Ns = std::int64_t;
constexpr Ns kNsPerSecond = 1'000'000'000;
// Ten bits a byte: a byte takes kBitNs / baud nanoseconds.
constexpr Ns kBitNs = 10 * kNsPerSecond;

struct Config {
  bool on = false;
  Ns txbuf = 4096;
  Ns baud = 460800;
  Ns wake = 256;
  Ns refuseEvery = 0;
};

// One pty instance's transmit buffer.
struct Line {
  bool used = false;
  dev_t rdev = 0;
  timespec changed{};
  Ns emptyAt = 0;  // CLOCK_MONOTONIC
  std::uint64_t writes = 0;
};

constexpr int kLines = 64;
// Descriptors below this are remembered with their line, so that closing the
// last of them forgets it.
constexpr int kTrackedFds = 1024;
// Entries of one poll call whose POLLOUT is held back; beyond these, POLLOUT
// is passed through as asked.
constexpr int kHeldEntries = 64;

Config g_config;
Line g_lines[kLines];
// The line of each descriptor, as index + 1; 0 for none.
std::uint8_t g_fdLine[kTrackedFds];
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::uint64_t> g_partial{0};
std::atomic<std::uint64_t> g_full{0};
std::atomic<std::uint64_t> g_refused{0};
std::atomic<std::uint64_t> g_held{0};

using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const iovec*, int);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using TcdrainFn = int (*)(int);
using CloseFn = int (*)(int);

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
WriteFn RealWrite() {
  static const WriteFn fn = Next<WriteFn>("write");
  return fn;
}
WritevFn RealWritev() {
  static const WritevFn fn = Next<WritevFn>("writev");
  return fn;
}
PollFn RealPoll() {
  static const PollFn fn = Next<PollFn>("poll");
  return fn;
}
PpollFn RealPpoll() {
  static const PpollFn fn = Next<PpollFn>("ppoll");
  return fn;
}
TcdrainFn RealTcdrain() {
  static const TcdrainFn fn = Next<TcdrainFn>("tcdrain");
  return fn;
}
CloseFn RealClose() {
  static const CloseFn fn = Next<CloseFn>("close");
  return fn;
}

class Lock {
 public:
  Lock() { pthread_mutex_lock(&g_lock); }
  ~Lock() { pthread_mutex_unlock(&g_lock); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// errno as the caller left it, whatever the shim's own calls do to it.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

Ns Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Ns{t.tv_sec} * kNsPerSecond + t.tv_nsec;
}

void SleepUntil(Ns at) {
  const timespec t{static_cast<time_t>(at / kNsPerSecond), static_cast<long>(at % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

Ns DurationOf(Ns bytes) { return bytes * kBitNs / g_config.baud; }

// Bytes still in the buffer at `now`, a byte counted until its last bit is out.
Ns Occupancy(const Line& line, Ns now) {
  const Ns left = line.emptyAt - now;
  if (left <= 0) return 0;
  return (left * g_config.baud + kBitNs - 1) / kBitNs;
}

// The moment from which fewer than `bytes` remain.
Ns BelowAt(const Line& line, Ns bytes) { return line.emptyAt - DurationOf(bytes - 1); }

struct Device {
  dev_t rdev;
  timespec changed;
};

bool PtySlave(int fd, Device* device) {
  KeepErrno keep;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  if (m < 136 || m > 143) return false;
  *device = Device{st.st_rdev, st.st_ctim};
  return true;
}

bool NonBlocking(int fd) {
  KeepErrno keep;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

void Remember(int fd, const Line* line) {
  if (fd >= 0 && fd < kTrackedFds) g_fdLine[fd] = static_cast<std::uint8_t>(line - g_lines + 1);
}

// The line of the device behind fd, under the lock; null when the table is
// full of lines still sending. A free slot is taken before one whose line is
// idle, which keeps that line's count of writes.
Line* LineOf(int fd, const Device& device, Ns now) {
  Line* unused = nullptr;
  Line* idle = nullptr;
  for (Line& line : g_lines) {
    if (line.used && line.rdev == device.rdev && line.changed.tv_sec == device.changed.tv_sec &&
        line.changed.tv_nsec == device.changed.tv_nsec) {
      Remember(fd, &line);
      return &line;
    }
    if (!unused && !line.used) unused = &line;
    if (!idle && line.used && line.emptyAt <= now) idle = &line;
  }
  Line* const spare = unused ? unused : idle;
  if (!spare) return nullptr;
  const auto index = static_cast<std::uint8_t>(spare - g_lines + 1);
  for (std::uint8_t& entry : g_fdLine)
    if (entry == index) entry = 0;
  *spare = Line{true, device.rdev, device.changed, 0, 0};
  Remember(fd, spare);
  return spare;
}

void Forget(int fd) {
  if (fd < 0 || fd >= kTrackedFds) return;
  Lock lock;
  const std::uint8_t index = g_fdLine[fd];
  if (index == 0) return;
  g_fdLine[fd] = 0;
  for (const std::uint8_t entry : g_fdLine)
    if (entry == index) return;
  g_lines[index - 1].used = false;
}

// A write of `length` bytes to a shaped line; send(fd, from, n) really writes
// n of them, starting at `from`.
template <typename Send>
ssize_t ShapedWrite(int fd, const Device& device, Ns length, Send send) {
  const bool nonBlocking = NonBlocking(fd);
  bool refuse = false;
  Ns done = 0;
  while (done < length) {
    Ns take = 0;
    Ns reserved = 0;
    Ns waitUntil = 0;
    {
      Lock lock;
      const Ns now = Now();
      Line* line = LineOf(fd, device, now);
      if (!line) {
        const ssize_t n = send(fd, done, length - done);
        return n < 0 ? (done > 0 ? done : -1) : done + n;
      }
      if (done == 0 && nonBlocking && g_config.refuseEvery > 0)
        refuse = ++line->writes % static_cast<std::uint64_t>(g_config.refuseEvery) == 0;
      const Ns room = g_config.txbuf - Occupancy(*line, now);
      if (room > 0 && !refuse) {
        take = std::min(room, length - done);
        reserved = DurationOf(take);
        line->emptyAt = std::max(line->emptyAt, now) + reserved;
      } else {
        waitUntil = BelowAt(*line, g_config.txbuf);
      }
    }
    if (take == 0) {
      if (nonBlocking) {
        (refuse ? g_refused : g_full).fetch_add(1, std::memory_order_relaxed);
        if (done > 0) return done;
        errno = EAGAIN;
        return -1;
      }
      SleepUntil(waitUntil);
      continue;
    }
    const ssize_t n = send(fd, done, take);
    const Ns sent = n > 0 ? n : 0;
    if (sent < take) {
      Lock lock;
      if (Line* line = LineOf(fd, device, Now())) line->emptyAt -= reserved - DurationOf(sent);
    }
    g_bytes.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
    if (n < 0) return done > 0 ? done : -1;
    done += sent;
    if (sent < take || nonBlocking) break;
  }
  if (done < length) g_partial.fetch_add(1, std::memory_order_relaxed);
  return done;
}

// POLLOUT and its twin, as the caller asked for them.
constexpr short kOut = POLLOUT | POLLWRNORM;

struct Held {
  nfds_t index;
  short out;
  Ns writableAt;
};

// Takes POLLOUT out of entries whose line is not yet writable; returns how
// many, and the earliest moment one of them will be.
int HoldBack(pollfd* fds, nfds_t nfds, Held* held, Ns now, Ns* earliest) {
  int count = 0;
  for (nfds_t i = 0; i < nfds && count < kHeldEntries; ++i) {
    if (fds[i].fd < 0 || !(fds[i].events & kOut)) continue;
    Device device{};
    if (!PtySlave(fds[i].fd, &device)) continue;
    Lock lock;
    Line* line = LineOf(fds[i].fd, device, now);
    if (!line || Occupancy(*line, now) < g_config.wake) continue;
    const Ns at = BelowAt(*line, g_config.wake);
    held[count++] = Held{i, static_cast<short>(fds[i].events & kOut), at};
    fds[i].events = static_cast<short>(fds[i].events & ~kOut);
    *earliest = std::min(*earliest, at);
  }
  return count;
}

// Puts the held POLLOUT back and reports it where the line has become
// writable and the pty itself takes bytes; returns the entries with events.
int Release(pollfd* fds, nfds_t nfds, const Held* held, int count, Ns now) {
  for (int h = 0; h < count; ++h) {
    pollfd& entry = fds[held[h].index];
    entry.events = static_cast<short>(entry.events | held[h].out);
    if (now < held[h].writableAt) continue;
    pollfd probe{entry.fd, held[h].out, 0};
    if (RealPoll()(&probe, 1, 0) == 1) entry.revents = static_cast<short>(entry.revents | (probe.revents & held[h].out));
  }
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) ready += fds[i].revents != 0;
  return ready;
}

// poll and ppoll alike: wait(fds, nfds, ns) runs the real call for at most ns
// (-1: no limit).
template <typename Wait>
int ShapedPoll(pollfd* fds, nfds_t nfds, Ns timeout, Wait wait) {
  const Ns start = Now();
  const Ns deadline = timeout < 0 ? -1 : start + timeout;
  for (Ns now = start;; now = Now()) {
    Held held[kHeldEntries];
    Ns earliest = INT64_MAX;
    const int count = HoldBack(fds, nfds, held, now, &earliest);
    const Ns left = deadline < 0 ? -1 : std::max<Ns>(0, deadline - now);
    if (count == 0) return wait(fds, nfds, left);
    g_held.fetch_add(1, std::memory_order_relaxed);
    const Ns untilWritable = std::max<Ns>(0, earliest - now);
    const int n = wait(fds, nfds, left < 0 ? untilWritable : std::min(left, untilWritable));
    const int saved = errno;
    const Ns after = Now();
    const int ready = Release(fds, nfds, held, count, after);
    errno = saved;
    if (n < 0) return n;
    if (ready > 0) return ready;
    if (deadline >= 0 && after >= deadline) return 0;
  }
}

int ShapedPoll(pollfd* fds, nfds_t nfds, int timeoutMs) {
  return ShapedPoll(fds, nfds, timeoutMs < 0 ? Ns{-1} : Ns{timeoutMs} * 1'000'000,
                    [](pollfd* f, nfds_t n, Ns ns) {
                      // Rounded up, so that a wait never ends just short of the moment.
                      const Ns ms = ns < 0 ? -1 : std::min<Ns>((ns + 999'999) / 1'000'000, INT_MAX);
                      return RealPoll()(f, n, static_cast<int>(ms));
                    });
}

int ShapedPpoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* mask) {
  const Ns ns = timeout ? Ns{timeout->tv_sec} * kNsPerSecond + timeout->tv_nsec : Ns{-1};
  return ShapedPoll(fds, nfds, ns, [mask](pollfd* f, nfds_t n, Ns left) {
    if (left < 0) return RealPpoll()(f, n, nullptr, mask);
    const timespec t{static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
    return RealPpoll()(f, n, &t, mask);
  });
}

bool ParseConfig(const char* text, Config* config) {
  char buffer[256];
  if (std::strlen(text) >= sizeof buffer) return false;
  std::strcpy(buffer, text);
  char* save = nullptr;
  for (char* item = strtok_r(buffer, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
    char* equals = std::strchr(item, '=');
    if (!equals) return false;
    *equals = '\0';
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(equals + 1, &end, 10);
    if (errno != 0 || end == equals + 1 || *end != '\0') return false;
    if (std::strcmp(item, "txbuf") == 0 && value >= 1 && value <= (1 << 24)) {
      config->txbuf = value;
    } else if (std::strcmp(item, "baud") == 0 && value >= 50 && value <= 100'000'000) {
      config->baud = value;
    } else if (std::strcmp(item, "wake") == 0 && value >= 1) {
      config->wake = value;
    } else if (std::strcmp(item, "refuse") == 0 && value >= 0) {
      config->refuseEvery = value;
    } else {
      return false;
    }
  }
  config->wake = std::min(config->wake, config->txbuf);
  return true;
}

__attribute__((constructor)) void Configure() {
  // Resolved before any thread can race to it.
  RealWrite();
  RealWritev();
  RealPoll();
  RealPpoll();
  RealTcdrain();
  RealClose();
  const char* text = std::getenv("DORVANE_UART");
  if (!text || !*text) return;
  Config config;
  if (!ParseConfig(text, &config)) {
    std::fprintf(stderr,
                 "dorvane_uart_shim: DORVANE_UART=\"%s\" is not txbuf=N,baud=N,wake=N,refuse=N\n",
                 text);
    std::abort();
  }
  config.on = true;
  g_config = config;
}

}  // namespace

extern "C" {

void __chk_fail() __attribute__((noreturn));

ssize_t write(int fd, const void* data, size_t length) {
  Device device{};
  if (!g_config.on || length == 0 || length > SSIZE_MAX || !PtySlave(fd, &device))
    return RealWrite()(fd, data, length);
  const auto* bytes = static_cast<const char*>(data);
  return ShapedWrite(fd, device, static_cast<Ns>(length), [bytes](int f, Ns from, Ns n) {
    return RealWrite()(f, bytes + from, static_cast<size_t>(n));
  });
}

ssize_t writev(int fd, const iovec* iov, int count) {
  Device device{};
  if (!g_config.on || count <= 0 || !PtySlave(fd, &device)) return RealWritev()(fd, iov, count);
  Ns total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<Ns>(iov[i].iov_len);
  if (total == 0) return RealWritev()(fd, iov, count);
  return ShapedWrite(fd, device, total, [iov, count](int f, Ns from, Ns n) {
    // The stretch [from, from + n) of the caller's vectors, in at most
    // kPieces of them: a shorter write is as good as the driver would do.
    constexpr int kPieces = 64;
    iovec pieces[kPieces];
    int used = 0;
    Ns offset = 0;
    for (int i = 0; i < count && used < kPieces && n > 0; ++i) {
      const Ns length = static_cast<Ns>(iov[i].iov_len);
      if (offset + length > from) {
        const Ns skip = from > offset ? from - offset : 0;
        const Ns take = std::min(length - skip, n);
        pieces[used++] = iovec{static_cast<char*>(iov[i].iov_base) + skip, static_cast<size_t>(take)};
        from += take;
        n -= take;
      }
      offset += length;
    }
    return RealWritev()(f, pieces, used);
  });
}

int poll(pollfd* fds, nfds_t nfds, int timeout) {
  if (!g_config.on) return RealPoll()(fds, nfds, timeout);
  return ShapedPoll(fds, nfds, timeout);
}

int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* mask) {
  if (!g_config.on) return RealPpoll()(fds, nfds, timeout, mask);
  return ShapedPpoll(fds, nfds, timeout, mask);
}

int __poll_chk(pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) __chk_fail();
  return poll(fds, nfds, timeout);
}

int __ppoll_chk(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* mask,
                size_t fdslen) {
  if (fdslen / sizeof *fds < nfds) __chk_fail();
  return ppoll(fds, nfds, timeout, mask);
}

int tcdrain(int fd) {
  Device device{};
  if (g_config.on && PtySlave(fd, &device)) {
    for (;;) {
      Ns emptyAt = 0;
      {
        Lock lock;
        const Ns now = Now();
        const Line* line = LineOf(fd, device, now);
        if (!line || line->emptyAt <= now) break;
        emptyAt = line->emptyAt;
      }
      SleepUntil(emptyAt);
    }
  }
  return RealTcdrain()(fd);
}

int close(int fd) {
  if (g_config.on) Forget(fd);
  return RealClose()(fd);
}

void dorvane_uart_counters(DorvaneUartCounters* out) {
  out->bytes = g_bytes.load(std::memory_order_relaxed);
  out->partial = g_partial.load(std::memory_order_relaxed);
  out->full = g_full.load(std::memory_order_relaxed);
  out->refused = g_refused.load(std::memory_order_relaxed);
  out->held = g_held.load(std::memory_order_relaxed);
  out->shaping = g_config.on ? 1 : 0;
}

}  // extern "C"
