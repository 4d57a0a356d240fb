// Serving a board on pseudo-terminals, side by side:
//   (a) a bare pty echo with no Qt: a thread that reads the slave and writes
//       back a fixed answer (the floor);
//   (b) a minimal event-driven QSerialPort responder answering the same STAT
//       and 4384-byte READ from the image files (the yardstick);
//   (c) the serving session alone, with the images loaded;
//   (d) the whole window, offscreen, the images loaded through its panels;
//   (e) for the idle figures only: a Qt Widgets window with the port open and
//       no timer.
// Each runs as a process of its own (this program started with --serve), the
// board is played from this process on the pty's master with back-to-back
// exchanges. Printed: STAT and READ round trips per second, p50 and p99, and
// the ratio to (b); wake-ups per second and CPU while idle with the port
// open, from /proc; the WRIT round trip of the session with the image syncs
// as they are and with them made no-ops.
//
// Exit code 1 only for a functional failure (a wrong track, a lost answer,
// an image that does not hold what the board wrote), 4 when it cannot start;
// timing figures never fail.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board_client.h"
#include "board_sim/pty_board_line.h"
#include "board_sim/report.h"
#include "child_process.h"
#include "contenders.h"
#include "process_usage.h"

namespace dorvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
struct Options {
  int exchanges = 2000;
  int writes = 1000;
  int idleSeconds = 10;
  int warmUp = 100;
  int rounds = 4;
  qint32 rate = 460800;
  std::string only = "abcde";
  std::string imageDir;
};

struct Contender {
  char letter;
  const char* kind;  // --serve=
  const char* title;
  bool serves;  // answers STAT and READ
  bool idle;    // has idle figures
};

constexpr std::array<Contender, 5> kContenders{{
    {'a', "echo", "bare pty echo, no Qt", true, false},
    {'b', "yardstick", "QSerialPort responder", true, true},
    {'c', "session", "serving session", true, true},
    {'d', "window", "whole window, offscreen", true, true},
    {'e', "idle-widgets", "Qt Widgets window, no timer", false, true},
}};

// --- The board's side.

struct Phase {
  int exchanges = 0;
  int failures = 0;
  std::string firstFailure;
  std::vector<microseconds> roundTrips;
  double seconds = 0;
  double serverCpuSeconds = 0;  // of the contender's process, all threads
  [[nodiscard]] double Rate() const { return seconds > 0 ? exchanges / seconds : 0.0; }
  [[nodiscard]] double CpuMicrosPerExchange() const {
    return exchanges > 0 ? 1e6 * serverCpuSeconds / exchanges : 0.0;
  }
  void Fail(const std::string& what) {
    if (failures++ == 0) firstFailure = what;
  }
  void Add(const Phase& batch) {
    if (failures == 0 && batch.failures > 0) firstFailure = batch.firstFailure;
    exchanges += batch.exchanges;
    failures += batch.failures;
    roundTrips.insert(roundTrips.end(), batch.roundTrips.begin(), batch.roundTrips.end());
    seconds += batch.seconds;
    serverCpuSeconds += batch.serverCpuSeconds;
  }
};

// A batch of back-to-back exchanges with the contender in process pid.
template <typename F>
Phase Timed(pid_t pid, int count, F&& exchange) {
  Phase p;
  const double cpu = CpuSecondsOf(pid);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    ++p.exchanges;
    exchange(p);
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.serverCpuSeconds = CpuSecondsOf(pid) - cpu;
  return p;
}

Phase Stats(BoardClient& board, pid_t pid, int count) {
  return Timed(pid, count, [&](Phase& p) {
    const BoardExchange e = board.Stat(0, 0x01, 40);
    if (!e.ok() || e.value != 0x000F) {
      p.Fail("STAT: " + std::string(OutcomeName(e.outcome)) + " mask " + std::to_string(e.value));
      return;
    }
    p.roundTrips.push_back(e.roundTrip);
  });
}

// Random drives and tracks; each contender's generator starts from the same
// seed, so all are asked the same.
Phase Reads(BoardClient& board, pid_t pid, int count, std::mt19937& random, const Images& images,
            bool fixedAnswer) {
  Bytes track(kTrack);
  return Timed(pid, count, [&](Phase& p) {
    const int d = static_cast<int>(random() % kBenchDrives);
    const int t = static_cast<int>(random() % kBenchTracks);
    const BoardExchange e = board.ReadTrack(d, t, track);
    const auto at = images.model[static_cast<std::size_t>(d)].begin() + static_cast<long>(t * kTrack);
    if (!e.ok() || (!fixedAnswer && !std::equal(track.begin(), track.end(), at))) {
      p.Fail("READ drive " + std::to_string(d) + " track " + std::to_string(t) + ": " +
             (e.ok() ? "wrong data" : std::string(OutcomeName(e.outcome))));
      return;
    }
    p.roundTrips.push_back(e.roundTrip);
  });
}

Phase Writes(BoardClient& board, pid_t pid, int count, std::mt19937& random, Images& images) {
  Bytes track(kTrack);
  return Timed(pid, count, [&](Phase& p) {
    const int d = static_cast<int>(random() % kBenchDrives);
    const int t = static_cast<int>(random() % kBenchTracks);
    for (auto& b : track) b = static_cast<std::uint8_t>(random());
    const BoardExchange e = board.WriteTrack(d, t, track);
    if (!e.ok()) {
      p.Fail("WRIT drive " + std::to_string(d) + " track " + std::to_string(t) + ": " +
             std::string(OutcomeName(e.outcome)) + " status " + std::to_string(e.value));
      return;
    }
    std::copy(track.begin(), track.end(),
              images.model[static_cast<std::size_t>(d)].begin() + static_cast<long>(t * kTrack));
    p.roundTrips.push_back(e.roundTrip);
  });
}

// --- The contenders' runs.

struct Result {
  const Contender* contender = nullptr;
  Phase stat, read;
  std::optional<IdleFigures> idle;
  std::optional<IdleFigures> idleSteadyCursor;  // the window, its text cursor not blinking
};

struct Served {
  const Contender* contender = nullptr;
  std::unique_ptr<PtyBoardLine> line;
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<BoardClient> board;
  std::mt19937 random{20240611};
  [[nodiscard]] pid_t pid() const { return child->pid(); }
};

// Starts a contender on a fresh pseudo-terminal and waits until it answers.
std::unique_ptr<Served> StartContender(const Contender& c, const Options& options,
                                       const Images& images, bool noSync) {
  auto s = std::make_unique<Served>();
  s->contender = &c;
  dorvane::Result<std::unique_ptr<PtyBoardLine>> created = PtyBoardLine::Create();
  if (!created.ok()) {
    std::fprintf(stderr, "(%c): %s\n", c.letter, created.error().c_str());
    return nullptr;
  }
  s->line = std::move(created).value();
  std::string error;
  ChildCommand command;
  command.args = {"serving_bench", std::string("--serve=") + c.kind, "--port=" + s->line->portName(),
                  "--images=" + images.folder, "--rate=" + std::to_string(options.rate)};
  if (noSync) command.env = {"DORVANE_BENCH_NO_SYNC=1"};
  s->child = ChildProcess::Start(command, error);
  if (!s->child) {
    std::fprintf(stderr, "(%c): cannot start: %s\n", c.letter, error.c_str());
    return nullptr;
  }
  const auto ready = s->child->Line(milliseconds(20000));
  if (!ready || *ready != "ready") {
    std::fprintf(stderr, "(%c) %s did not start\n", c.letter, c.title);
    return nullptr;
  }
  BoardTimeouts timeouts;
  timeouts.reply = milliseconds(3000);
  s->board = std::make_unique<BoardClient>(*s->line, timeouts);
  if (c.serves &&
      !s->board->AwaitAnswer(milliseconds(10000), [&line = *s->line] { line.DropUnread(); })) {
    std::fprintf(stderr, "(%c) %s does not answer\n", c.letter, c.title);
    return nullptr;
  }
  return s;
}

// All contenders run at once, on their own lines, and take turns: a batch of
// each kind to each in every round, so that a change in the machine's load
// falls on all alike. Then each is left idle in turn.
std::vector<Result> RunContenders(std::vector<std::unique_ptr<Served>>& served,
                                  const Options& options, const Images& images) {
  std::vector<Result> results(served.size());
  for (std::size_t i = 0; i < served.size(); ++i) results[i].contender = served[i]->contender;
  const int rounds = std::max(1, options.rounds);
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t i = 0; i < served.size(); ++i) {
      Served& s = *served[i];
      if (!s.contender->serves) continue;
      const bool fixed = s.contender->letter == 'a';
      // Round 0 warms up: first paints, first buffers of the port and files.
      const int count = round == 0 ? options.warmUp
                                   : options.exchanges / rounds +
                                         (round <= options.exchanges % rounds ? 1 : 0);
      Phase stat = Stats(*s.board, s.pid(), count);
      Phase read = Reads(*s.board, s.pid(), count, s.random, images, fixed);
      if (round > 0) {
        results[i].stat.Add(stat);
        results[i].read.Add(read);
      }
    }
  }
  if (options.idleSeconds > 0) {
    for (std::size_t i = 0; i < served.size(); ++i) {
      Served& s = *served[i];
      if (!s.contender->idle) continue;
      std::printf("  idle: (%c) %s\n", s.contender->letter, s.contender->title);
      std::fflush(stdout);
      results[i].idle = MeasureIdle(s.pid(), options.idleSeconds);
      if (s.contender->letter == 'd' && s.child->Send("steady-cursor"))
        results[i].idleSteadyCursor = MeasureIdle(s.pid(), options.idleSeconds);
    }
  }
  return results;
}

// --- Printing.

double Ms(microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

void PrintRoundTrips(const std::vector<Result>& results, const Options& options) {
  const Result* yardstick = nullptr;
  for (const Result& r : results)
    if (r.contender->letter == 'b') yardstick = &r;
  std::printf("\nRound trips, back to back on a pseudo-terminal, %d of each kind in %d rounds taken\n"
              "in turn (after %d to warm up); CPU us: the contender's CPU per exchange\n",
              options.exchanges, options.rounds, options.warmUp);
  std::printf("%-30s %8s %7s %7s %5s %6s  %8s %7s %7s %5s %6s\n", "", "STAT/s", "p50 ms",
              "p99 ms", "ratio", "CPU us", "READ/s", "p50 ms", "p99 ms", "ratio", "CPU us");
  for (const Result& r : results) {
    if (!r.contender->serves) continue;
    std::printf("(%c) %-26s", r.contender->letter, r.contender->title);
    for (const auto* phase : {&r.stat, &r.read}) {
      const Phase* yard = !yardstick ? nullptr : phase == &r.stat ? &yardstick->stat : &yardstick->read;
      const auto s = Spread(phase->roundTrips);
      std::printf(" %8.0f %7.3f %7.3f", phase->Rate(), s ? Ms(s->p50) : 0.0, s ? Ms(s->p99) : 0.0);
      if (yard && yard->Rate() > 0) {
        std::printf(" %5.2f", phase->Rate() / yard->Rate());
      } else {
        std::printf(" %5s", "-");
      }
      std::printf(" %6.1f ", phase->CpuMicrosPerExchange());
    }
    std::printf("\n");
  }
  if (!yardstick) return;
  for (const Result& r : results) {
    const char letter = r.contender->letter;
    if (letter != 'c' && letter != 'd') continue;
    const double goal = letter == 'c' ? 0.8 : 0.5;
    const double stat = r.stat.Rate() / yardstick->stat.Rate();
    const double read = r.read.Rate() / yardstick->read.Rate();
    std::printf("goal (%c) >= %.1f of (b): STAT %.2f %s, READ %.2f %s\n", letter, goal, stat,
                stat >= goal ? "met" : "missed", read, read >= goal ? "met" : "missed");
  }
}

// afterWrites: the session that served the WRIT round trips, idle since.
void PrintIdle(const std::vector<Result>& results, const std::optional<IdleFigures>& afterWrites,
               const Options& options) {
  if (options.idleSeconds <= 0) return;
  std::printf("\nIdle with the port open, %d s, nothing arriving\n", options.idleSeconds);
  std::printf("%-34s %12s %8s %12s %8s\n", "", "wake-ups/s", "CPU %", "CPU % ticks", "threads");
  std::map<std::string, double> wakes;
  const auto row = [&](const std::string& key, const char* title, const IdleFigures& f) {
    wakes[key] = f.switchesPerSecond;
    std::printf("%-3s %-30s %12.2f %8.4f %12.3f %8d\n", key.c_str(), title, f.switchesPerSecond,
                f.cpuPercent, f.tickCpuPercent, f.threads);
  };
  for (const Result& r : results) {
    const std::string key = std::string("(") + r.contender->letter + ")";
    if (r.idle) row(key, r.contender->title, *r.idle);
    if (r.idleSteadyCursor) row("(d')", "the same, text cursor steady", *r.idleSteadyCursor);
    if (r.contender->letter == 'c' && afterWrites)
      row("(c')", "serving session after WRITs", *afterWrites);
  }
  const auto added = [&](const char* dorvane, const char* baseline, const char* what) {
    if (!wakes.contains(dorvane) || !wakes.contains(baseline)) return;
    const double extra = wakes[dorvane] - wakes[baseline];
    std::printf("wake-ups caused by Dorvane, %s: %s - %s = %.2f/s (goal 0): %s\n", what, dorvane,
                baseline, extra, extra < 0.5 ? "met" : "missed");
  };
  added("(c)", "(b)", "session");
  added("(c')", "(b)", "session with its sync worker");
  if (const Result* window = [&]() -> const Result* {
        for (const Result& r : results)
          if (r.idleSteadyCursor) return &r;
        return nullptr;
      }()) {
    added("(d')", "(e)", "window");
    std::printf("    and the blinking text cursor of the focused port box: (d) - (d') = %.2f/s\n",
                window->idle->switchesPerSecond - window->idleSteadyCursor->switchesPerSecond);
  }
}

const char* FileSystemOf(const std::string& folder) {
  struct statfs fs{};
  if (::statfs(folder.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994: return "tmpfs: its syncs cost nothing";
    case 0xEF53: return "ext2/3/4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: return "another file system";
  }
}

// --- The run.

std::optional<Images> MakeImages(const Options& options) {
  const auto folder = NewFolder(options.imageDir);
  if (!folder) return std::nullopt;
  auto images = WriteImages(*folder);
  if (!images) std::filesystem::remove_all(*folder);
  return images;
}

int CheckImages(const Images& images) {
  int mismatches = 0;
  for (int d = 0; d < kBenchDrives; ++d) {
    std::ifstream in(ImagePath(images.folder, d), std::ios::binary);
    const Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (onDisk != images.model[static_cast<std::size_t>(d)]) {
      std::printf("image of drive %d does not hold what the board wrote\n", d);
      ++mismatches;
    }
  }
  return mismatches;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Run(const Options& options) {
  auto images = MakeImages(options);
  if (!images) return 4;
  std::printf("serving bench: %d drives of %d tracks of %zu bytes in %s; %ld CPUs, load %s\n",
              kBenchDrives, kBenchTracks, kTrack, images->folder.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  const auto cleanUp = [&] { std::filesystem::remove_all(images->folder); };

  std::vector<std::unique_ptr<Served>> served;
  for (const Contender& c : kContenders) {
    if (options.only.find(c.letter) == std::string::npos) continue;
    std::printf("  starting (%c) %s\n", c.letter, c.title);
    std::fflush(stdout);
    auto s = StartContender(c, options, *images, false);
    if (!s) {
      cleanUp();
      return 4;
    }
    served.push_back(std::move(s));
  }
  const std::vector<Result> results = RunContenders(served, options, *images);
  for (auto& s : served) s->child->Finish();
  served.clear();

  int failures = 0;
  for (const Result& r : results) {
    for (const Phase* p : {&r.stat, &r.read}) {
      if (p->failures == 0) continue;
      std::printf("(%c): %d exchanges failed; first: %s\n", r.contender->letter, p->failures,
                  p->firstFailure.c_str());
      failures += p->failures;
    }
  }
  PrintRoundTrips(results, options);
  std::optional<IdleFigures> idleAfterWrites;

  // WRIT through the session: the drive table's syncs of written tracks as
  // they are, and made no-ops (sync_calls.cpp), so that the difference is
  // what the sync adds to a round trip. Two sessions, taking turns.
  // Should the drive table gain a switch of its own for its syncs, this is
  // the place to use it in place of the no-op syncs.
  if (options.writes > 0 && options.only.find('c') != std::string::npos) {
    const Contender& session = kContenders[2];
    std::array<std::unique_ptr<Served>, 2> writers;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      writers[i] = StartContender(session, options, *images, i == 1);
      if (!writers[i]) {
        cleanUp();
        return 4;
      }
      writers[i]->random.seed(static_cast<unsigned>(7 + i));
    }
    std::array<Phase, 2> phases;
    const int rounds = std::max(1, options.rounds);
    for (int round = 0; round <= rounds; ++round) {
      for (std::size_t i = 0; i < writers.size(); ++i) {
        const int count = round == 0 ? options.warmUp
                                     : options.writes / rounds +
                                           (round <= options.writes % rounds ? 1 : 0);
        const Phase batch = Writes(*writers[i]->board, writers[i]->pid(), count,
                                   writers[i]->random, *images);
        if (round > 0) phases[i].Add(batch);
        failures += batch.failures;
        if (batch.failures > 0)
          std::printf("WRIT: %d writes failed; first: %s\n", batch.failures,
                      batch.firstFailure.c_str());
      }
    }
    // The session as built, idle after its writes: its sync worker waits too.
    if (options.idleSeconds > 0) {
      std::printf("  idle: (c') serving session after WRITs\n");
      std::fflush(stdout);
      idleAfterWrites = MeasureIdle(writers[0]->pid(), options.idleSeconds);
    }
    std::array<std::optional<ChildProcess::Syncs>, 2> syncs;
    for (std::size_t i = 0; i < writers.size(); ++i) syncs[i] = writers[i]->child->Finish();

    std::printf("\nWRIT round trips (4384-byte frame) through the serving session, %d each in turn,\n"
                "images on %s\n",
                options.writes, FileSystemOf(images->folder));
    std::printf("%-30s %8s %7s %7s %6s %8s\n", "", "WRIT/s", "p50 ms", "p99 ms", "CPU us",
                "syncs");
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const auto spread = Spread(phases[i].roundTrips);
      std::printf("    %-26s %8.0f %7.3f %7.3f %6.1f %8s\n",
                  i == 0 ? "image syncs as built" : "image syncs made no-ops", phases[i].Rate(),
                  spread ? Ms(spread->p50) : 0.0, spread ? Ms(spread->p99) : 0.0,
                  phases[i].CpuMicrosPerExchange(),
                  syncs[i] ? std::to_string(syncs[i]->calls).c_str() : "?");
    }
    std::printf("  syncs: fsync and fdatasync calls on the images, those of closing included\n");
    if (syncs[0] && syncs[0]->calls == 0)
      std::printf("  this build's drive table syncs nothing, so both rows measure the same\n");
    for (const auto& s : syncs)
      if (s && s->table > s->calls)
        std::printf("  the drive table counted %llu syncs, more than the %llu calls seen: it syncs\n"
                    "  by a call this benchmark does not replace, and the second row is not without\n",
                    s->table, s->calls);
    failures += CheckImages(*images);
  }
  PrintIdle(results, idleAfterWrites, options);

  cleanUp();
  std::printf("\nload at the end %s\nresult: %s\n", LoadAverage().c_str(),
              failures == 0 ? "good" : "FAILED");
  return failures == 0 ? 0 : 1;
}

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--exchanges=N] [--writes=N] [--idle-seconds=S] [--warm-up=N]\n"
               "          [--rounds=N] [--rate=BAUD] [--only=abcde] [--image-dir=DIR]\n",
               program);
}

}  // namespace
}  // namespace dorvane::bench

int main(int argc, char** argv) {
  using namespace dorvane::bench;
  Options options;
  options.imageDir = DefaultImageDir();
  ServeOptions serve;
  serve.argv = argv;
  std::string kind;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (auto v = IntOption(a, "exchanges")) {
      options.exchanges = *v;
    } else if (auto v = IntOption(a, "writes")) {
      options.writes = *v;
    } else if (auto v = IntOption(a, "idle-seconds")) {
      options.idleSeconds = *v;
    } else if (auto v = IntOption(a, "warm-up")) {
      options.warmUp = *v;
    } else if (auto v = IntOption(a, "rounds")) {
      options.rounds = *v;
    } else if (auto v = IntOption(a, "rate")) {
      options.rate = serve.rate = *v;
    } else if (auto v = TextOption(a, "only")) {
      options.only = *v;
    } else if (auto v = TextOption(a, "image-dir")) {
      options.imageDir = *v;
    } else if (!TakeContenderOption(a, serve, kind)) {
      Usage(argv[0]);
      return 4;
    }
  }
  if (const std::optional<int> ran = RunContender(kind, serve)) return *ran;
  if (!kind.empty() || options.exchanges < 1 || options.writes < 0 || options.idleSeconds < 0 ||
      options.warmUp < 0 || options.rounds < 1) {
    Usage(argv[0]);
    return 4;
  }
  return Run(options);
}
