// The whole program serving a board: the real window and serial code,
// offscreen, images loaded through the panels' own Load path, and the board
// played on a pseudo-terminal from another thread. Prints track round trips
// per second against the bound of one block per 10 ms tick, the serving
// thread's CPU while idle, and what each kind of tick allocates.
//
// A plain program rather than a Google Benchmark: the figures are rates over
// wall-clock windows paced by the window's own timer, which an
// iteration-count harness would only get in the way of.
//
// Exit code 1 only for a functional failure (a wrong track, a lost answer, an
// image that does not match what the board wrote), 4 when it cannot start;
// timing figures never fail.
#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_sim/board_client.h"
#include "board_sim/pty_board_line.h"
#include "board_sim/report.h"
#include "main/file_chooser.h"
#include "main/main_form.h"
#include "serial_port/settings.h"
#include "temp_dir.h"

// Every allocation of the calling thread is counted, Qt's included: Qt's
// strings and byte arrays take their memory with malloc, not operator new.
namespace {
__attribute__((tls_model("initial-exec"))) thread_local long long threadAllocations = 0;
}
#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  ++threadAllocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++threadAllocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  ++threadAllocations;
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  ++threadAllocations;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++threadAllocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
  ++threadAllocations;
  *p = __libc_memalign(alignment, size);
  return *p != nullptr || size == 0 ? 0 : ENOMEM;
}
void free(void* p) { __libc_free(p); }
}
#else
// Elsewhere only operator new is seen; Qt's malloc calls are missed.
void* operator new(std::size_t size) {
  ++threadAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace dorvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTrack = kMaxTrackLength;
constexpr int kDrives = 4;
constexpr int kTracks = 80;
constexpr double kTickBoundPerSecond = 100.0;  // one block per 10 ms tick

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Ms(microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

// Answers the panels' Load with the next path, as the user would in the dialog.
class PathChooser : public FileChooser {
 public:
  std::optional<QString> Execute(QWidget*, const QString&) override { return next; }
  QString next;
};

enum class TickKind { kIdle, kPartial, kRead, kWrit, kOther };

const char* KindName(TickKind kind) {
  switch (kind) {
    case TickKind::kIdle:
      return "idle";
    case TickKind::kPartial:
      return "partial block";
    case TickKind::kRead:
      return "READ";
    case TickKind::kWrit:
      return "WRIT";
    case TickKind::kOther:
      return "other block";
  }
  return "?";
}

struct TickCount {
  long long ticks = 0;
  double cpuSeconds = 0;
  long long allocations = 0;
  long long maxAllocations = 0;
};

// Runs the window's own Timer1Timer on each of Timer1's ticks, counting what
// the tick allocates on this thread and which kind of block it served. The
// block's letters are cleared before a tick that starts a new block, which
// changes nothing for the server: a new block is read over them.
class TickSampler {
 public:
  explicit TickSampler(TMainForm& form) : form_(form) {}
  ~TickSampler() { Detach(); }

  // Takes Timer1's ticks over from the window's own connection, or gives
  // them back, so that figures of time are taken on the window as it is.
  void Attach() {
    if (sampling_) return;
    QObject::disconnect(&form_.Timer1, &QTimer::timeout, &form_, &TMainForm::Timer1Timer);
    sampling_ = QObject::connect(&form_.Timer1, &QTimer::timeout, &form_, [this] { Tick(); });
  }
  void Detach() {
    if (!sampling_) return;
    QObject::disconnect(sampling_);
    sampling_ = {};
    QObject::connect(&form_.Timer1, &QTimer::timeout, &form_, &TMainForm::Timer1Timer);
  }

  void Reset() {
    counts_.clear();
    lastStart_.reset();
    periods_.clear();
  }
  [[nodiscard]] const std::map<TickKind, TickCount>& counts() const { return counts_; }
  [[nodiscard]] const std::vector<microseconds>& periods() const { return periods_; }

 private:
  void Tick() {
    CommandServer& server = form_.server;
    const bool fresh = server.rxCount == 0;
    if (fresh) std::fill_n(server.rxBlock.bytes.begin(), 4, std::uint8_t{0});
    const auto start = Clock::now();
    if (lastStart_)
      periods_.push_back(std::chrono::duration_cast<microseconds>(start - *lastStart_));
    lastStart_ = start;

    const double cpuBefore = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const long long before = threadAllocations;
    form_.Timer1Timer();
    const long long allocated = threadAllocations - before;
    const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;

    const bool untouched =
        fresh && std::all_of(server.rxBlock.bytes.begin(), server.rxBlock.bytes.begin() + 4,
                             [](std::uint8_t b) { return b == 0; });
    TickKind kind = TickKind::kOther;
    if (untouched && server.rxCount == 0) {
      kind = TickKind::kIdle;
    } else if (server.rxCount != 0) {
      kind = TickKind::kPartial;
    } else if (server.rxBlock.Is(kRead)) {
      kind = TickKind::kRead;
    } else if (server.rxBlock.Is(kWrit)) {
      kind = TickKind::kWrit;
    }
    TickCount& c = counts_[kind];
    ++c.ticks;
    c.cpuSeconds += cpu;
    c.allocations += allocated;
    c.maxAllocations = std::max(c.maxAllocations, allocated);
  }

  TMainForm& form_;
  QMetaObject::Connection sampling_;
  std::map<TickKind, TickCount> counts_;
  std::optional<Clock::time_point> lastStart_;
  std::vector<microseconds> periods_;
};

// Runs the event loop, as the program's own message loop does, until the
// board's part has finished on its thread.
template <typename F>
auto ServeWhile(F&& boardPart) {
  QEventLoop loop;
  auto done = std::async(std::launch::async, [&loop, part = std::forward<F>(boardPart)]() mutable {
    auto result = part();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    return result;
  });
  loop.exec();
  return done.get();
}

void ServeFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

struct IdleCpu {
  double seconds = 0;
  double thread = 0;
  double process = 0;
  [[nodiscard]] double ThreadPercent() const { return 100.0 * thread / seconds; }
  [[nodiscard]] double ProcessPercent() const { return 100.0 * process / seconds; }
};

// CPU of this thread and of the whole process while the event loop runs.
IdleCpu MeasureIdle(int ms) {
  const double thread0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  ServeFor(ms);
  return {std::chrono::duration<double>(Clock::now() - start).count(),
          CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0,
          CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0};
}

struct Phase {
  int exchanges = 0;
  int failures = 0;
  std::string firstFailure;
  std::vector<microseconds> roundTrips;
  microseconds elapsed{};
};

void PrintSpread(const char* what, const std::vector<microseconds>& samples) {
  if (const auto s = Spread(samples)) {
    std::printf("  %s ms: min %.2f  p50 %.2f  p99 %.2f  max %.2f\n", what, Ms(s->min), Ms(s->p50),
                Ms(s->p99), Ms(s->max));
  }
}

void PrintTicks(const TickSampler& sampler) {
  for (const auto& [kind, c] : sampler.counts()) {
    const double ticks = static_cast<double>(std::max(1LL, c.ticks));
    std::printf("  %-13s ticks %6lld  CPU per tick %.1f us  allocations per tick %.2f (max %lld)\n",
                KindName(kind), c.ticks, 1e6 * c.cpuSeconds / ticks,
                static_cast<double>(c.allocations) / ticks, c.maxAllocations);
  }
}

// Prints a phase of exchanges of one kind and returns its rate per second.
double PrintPhase(const char* kind, const Phase& p, double servingCpu) {
  const double seconds = static_cast<double>(p.elapsed.count()) / 1e6;
  const double rate = seconds > 0 ? p.exchanges / seconds : 0.0;
  std::printf("%s: %d round trips of %zu-byte tracks in %.2f s, %d failed\n", kind, p.exchanges,
              kTrack, seconds, p.failures);
  if (!p.firstFailure.empty()) std::printf("  first failure: %s\n", p.firstFailure.c_str());
  std::printf("  %.1f per second; bound %.0f per second (one block per 10 ms tick): ratio %.3f\n",
              rate, kTickBoundPerSecond, rate / kTickBoundPerSecond);
  PrintSpread("round trip", p.roundTrips);
  std::printf("  serving thread CPU %.1f %% of one core\n", 100.0 * servingCpu / seconds);
  return rate;
}

struct Options {
  int exchanges = 1000;
  int idleMs = 10000;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--exchanges=")) {
      o.exchanges = std::atoi(a.c_str() + 12);
    } else if (a.starts_with("--idle-seconds=")) {
      o.idleMs = std::atoi(a.c_str() + 15) * 1000;
    } else {
      return std::nullopt;
    }
  }
  if (o.exchanges < 1 || o.idleMs < 1000) return std::nullopt;
  return o;
}

int Run(const Options& options) {
  std::string error;
  auto line = PtyBoardLine::Create(error);
  if (!line) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 4;
  }
  QTemporaryDir settingsDir;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
  if (SaveSettings({.comName = QString::fromStdString(line->portName()), .baudIndex = 1})) {
    std::fprintf(stderr, "cannot store the settings\n");
    return 4;
  }

  TMainForm form;
  auto chooser = std::make_unique<PathChooser>();
  PathChooser& choose = *chooser;
  form.OpenDialog = std::move(chooser);
  TickSampler sampler(form);
  form.FormCreate();
  form.show();
  if (!form.port.IsOpen()) {
    std::fprintf(stderr, "the window did not open %s\n", line->portName().c_str());
    return 4;
  }

  // Images through the panels' Load buttons; the model is what they must hold.
  testing::TempDir dir;
  std::array<Bytes, kDrives> model;
  std::array<std::string, kDrives> paths;
  std::array<QPushButton*, kDrives> loads{form.btnLoad0, form.btnLoad1, form.btnLoad2,
                                          form.btnLoad3};
  for (int d = 0; d < kDrives; ++d) {
    model[d] = testing::Pattern(kTracks * kTrack, static_cast<unsigned>(d));
    paths[d] = dir.File("drive" + std::to_string(d) + ".dsk", model[d]);
    choose.next = QString::fromStdString(paths[d]);
    form.btnLoadClick(loads[d]);
    if (!form.drives.DriveLoaded(d)) {
      std::fprintf(stderr, "drive %d did not load\n", d);
      return 4;
    }
  }

  BoardTimeouts timeouts;
  timeouts.reply = std::chrono::milliseconds(3000);
  BoardClient board(*line, timeouts);
  std::mt19937 random(20240611);

  auto reads = [&](int count) {
    Phase p;
    Bytes track(kTrack);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const int d = static_cast<int>(random() % kDrives);
      const int t = static_cast<int>(random() % kTracks);
      const Exchange e = board.ReadTrack(d, t, track);
      ++p.exchanges;
      const bool same = e.ok() && std::equal(track.begin(), track.end(),
                                             model[d].begin() + static_cast<long>(t * kTrack));
      if (!same) {
        if (p.failures++ == 0)
          p.firstFailure = "READ drive " + std::to_string(d) + " track " + std::to_string(t) +
                           ": " + (e.ok() ? "wrong data" : std::string(OutcomeName(e.outcome)));
        continue;
      }
      p.roundTrips.push_back(e.roundTrip);
    }
    p.elapsed = std::chrono::duration_cast<microseconds>(Clock::now() - start);
    return p;
  };
  auto writes = [&](int count) {
    Phase p;
    Bytes track(kTrack);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const int d = static_cast<int>(random() % kDrives);
      const int t = static_cast<int>(random() % kTracks);
      for (auto& b : track) b = static_cast<std::uint8_t>(random());
      const Exchange e = board.WriteTrack(d, t, track);
      ++p.exchanges;
      // Model what the image must hold now; a failed write may have changed
      // the file or not, and the final comparison will say.
      if (e.ok())
        std::copy(track.begin(), track.end(), model[d].begin() + static_cast<long>(t * kTrack));
      if (!e.ok()) {
        if (p.failures++ == 0)
          p.firstFailure = "WRIT drive " + std::to_string(d) + " track " + std::to_string(t) +
                           ": " + std::string(OutcomeName(e.outcome)) + " status " +
                           std::to_string(e.value);
        continue;
      }
      p.roundTrips.push_back(e.roundTrip);
    }
    p.elapsed = std::chrono::duration_cast<microseconds>(Clock::now() - start);
    return p;
  };

  std::printf("end-to-end: the window serving %s, %d drives of %d tracks of %zu bytes\n",
              line->portName().c_str(), kDrives, kTracks, kTrack);

  // Warm up: first paints, first buffers of the port and of the files.
  sampler.Attach();
  const int warmUpFailures = ServeWhile([&] { return reads(30).failures + writes(30).failures; });
  ServeFor(500);
  sampler.Detach();

  // Idle serving: the port open, nothing arriving, no board thread, and the
  // window's timer on its own connection.
  const IdleCpu idle = MeasureIdle(options.idleMs);
  std::printf("idle: %.1f s serving an open port with nothing arriving\n", idle.seconds);
  std::printf("  serving thread CPU %.3f %% of one core (whole process %.3f %%)\n",
              idle.ThreadPercent(), idle.ProcessPercent());
  // For scale: the same event loop with the window's timer stopped and a bare
  // 10 ms timer whose slot does nothing.
  form.Timer1.stop();
  QTimer bare;
  bare.setTimerType(Qt::PreciseTimer);
  QObject::connect(&bare, &QTimer::timeout, [] {});
  bare.start(10);
  const IdleCpu floor = MeasureIdle(std::min(options.idleMs, 5000));
  bare.stop();
  form.Timer1.start(10);
  std::printf("  a bare 10 ms Qt timer with an empty slot, in its place: %.3f %% of one core\n",
              floor.ThreadPercent());

  sampler.Reset();
  sampler.Attach();
  ServeFor(2000);
  std::printf("  sampled over 2 s:\n");
  PrintSpread("tick period", sampler.periods());
  PrintTicks(sampler);
  const auto idleCounts = sampler.counts();

  sampler.Reset();
  double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const Phase readPhase = ServeWhile([&] { return reads(options.exchanges); });
  const double readRate = PrintPhase("READ", readPhase, CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
  PrintSpread("tick period", sampler.periods());
  PrintTicks(sampler);
  const auto readCounts = sampler.counts();

  // What the panels' display costs of a READ tick: the call the server
  // makes, alone, on the same mix of drives and tracks, each followed by a
  // tick's time of the event loop so that the panels repaint between calls
  // as they do between ticks.
  form.Timer1.stop();
  long long displayAllocations = 0;
  constexpr int kDisplayCalls = 200;
  for (int i = 0; i < kDisplayCalls; ++i) {
    const int d = static_cast<int>(random() % kDrives);
    const int t = static_cast<int>(random() % kTracks);
    const long long before = threadAllocations;
    form.UpdateIndicators(d, 255, t);
    displayAllocations += threadAllocations - before;
    ServeFor(10);
  }
  form.Timer1.start(10);
  const double displayAlloc = static_cast<double>(displayAllocations) / kDisplayCalls;
  std::printf(
      "  of which the panels' display (UpdateIndicators alone): %.2f allocations per call\n",
      displayAlloc);

  sampler.Reset();
  cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const Phase writPhase = ServeWhile([&] { return writes(options.exchanges); });
  const double writRate = PrintPhase("WRIT", writPhase, CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
  PrintSpread("tick period", sampler.periods());
  PrintTicks(sampler);
  const auto writCounts = sampler.counts();

  // The files must hold exactly what the board wrote.
  int imageMismatches = 0;
  for (int d = 0; d < kDrives; ++d) {
    if (testing::ReadAll(paths[d]) != model[d]) {
      std::printf("image of drive %d does not match what the board wrote\n", d);
      ++imageMismatches;
    }
  }
  form.close();

  auto perTick = [](const std::map<TickKind, TickCount>& counts, TickKind kind) {
    const auto it = counts.find(kind);
    if (it == counts.end() || it->second.ticks == 0) return -1.0;
    return static_cast<double>(it->second.allocations) / static_cast<double>(it->second.ticks);
  };
  const double idleAlloc = perTick(idleCounts, TickKind::kIdle);
  const double readAlloc = perTick(readCounts, TickKind::kRead);
  const double writAlloc = perTick(writCounts, TickKind::kWrit);
  const double idleCpu = idle.ThreadPercent();
  std::printf("goals:\n");
  std::printf("  READ  %.3f of the tick bound (goal 0.9): %s\n", readRate / kTickBoundPerSecond,
              readRate / kTickBoundPerSecond >= 0.9 ? "met" : "missed");
  std::printf("  WRIT  %.3f of the tick bound (goal 0.9): %s\n", writRate / kTickBoundPerSecond,
              writRate / kTickBoundPerSecond >= 0.9 ? "met" : "missed");
  std::printf("  idle CPU %.3f %% of one core (goal below 1 %%): %s\n", idleCpu,
              idleCpu < 1.0 ? "met" : "missed");
  std::printf(
      "  allocations per tick: idle %.2f, READ %.2f (the display's %.2f of them), WRIT %.2f "
      "(goal 0): %s\n",
      idleAlloc, readAlloc, displayAlloc, writAlloc,
      idleAlloc == 0 && readAlloc == 0 && writAlloc == 0 ? "met" : "missed");
  const int failures = warmUpFailures + readPhase.failures + writPhase.failures + imageMismatches;
  std::printf("result: %s\n", failures == 0 ? "good" : "FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace dorvane

int main(int argc, char** argv) {
  // A benchmark, not the product: it may choose its platform.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto options = dorvane::ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--exchanges=N] [--idle-seconds=S]\n", argv[0]);
    return 4;
  }
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  return dorvane::Run(*options);
}
