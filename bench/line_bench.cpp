// The board's round trips under load, side by side on pseudo-terminals:
//   (a) the yardstick, a minimal QSerialPort responder (yardstick.cpp);
//   (b) dorvane-serve with its web page listening and nobody using it;
//   (c) dorvane-serve while a fixed web load runs (web_load.h): listings of
//       a folder of 5,000 images, downloads of 8 MiB images, uploads of
//       4 MiB ones and live views;
//   (d) the window, offscreen, its own thread kept busy 200 ms of every 250;
//   (e) dorvane-serve on a line that behaves like a UART (the uart shim
//       preloaded): the round trips, and bursts of 8 READs sent back to back,
//       set against the line's own time for the 8 answers.
// Each is a process of its own; the board is played from this process on
// the pty's master, one exchange after another, and every answer is checked
// against the images. The cases take turns in rounds, so that a change in
// the machine's load falls on all alike. Printed: p50, p99 and the worst
// round trip of STAT and of a 4384-byte READ, lost and misframed exchanges,
// (b)'s rate as a share of (a)'s, the web requests completed while (c) was
// measured, (e)'s bursts, and (b)'s wake-ups while idle.
//
// Exit code 1 when an exchange was lost or misframed, 4 when it cannot start;
// timing never fails.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "web_load.h"

namespace dorvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The rate every port is opened at; only (e)'s line keeps to it.
constexpr qint32 kRate = 460800;
constexpr int kBurst = 8;
constexpr std::size_t kFrame = kTrack + 2;
constexpr std::size_t kDownloadBytes = 8 * 1024 * 1024;
constexpr std::size_t kSmallImageBytes = 4 * 1024;
constexpr int kDownloaders = 2;

struct Options {
  int exchanges = 5000;    // STATs, and as many READs, for each case
  int lineExchanges = -1;  // (e)'s; -1: as many
  int bursts = 100;
  int rounds = 4;
  int warmUp = 100;
  // Longer than the slowest timer the web page might run (15 s).
  int idleSeconds = 20;
  int timeoutMs = 1000;
  int busyMs = 200;
  int busyEveryMs = 250;
  int webImages = 5000;
  int webSettleMs = 2000;
  std::string uart = "txbuf=4096,baud=460800";
  std::string only = "abcde";
  std::string imageDir;
  std::string serveProgram = DORVANE_SERVE_PATH;
  std::string uartShim = DORVANE_UART_SHIM_PATH;
};

enum class Kind { kYardstick, kServe, kServeLoaded, kWindowBusy, kServeUart };

struct Case {
  char letter;
  Kind kind;
  const char* title;
};

constexpr std::array<Case, 5> kCases{{
    {'a', Kind::kYardstick, "yardstick responder"},
    {'b', Kind::kServe, "dorvane-serve, web idle"},
    {'c', Kind::kServeLoaded, "dorvane-serve, web load"},
    {'d', Kind::kWindowBusy, "window, its thread busy"},
    {'e', Kind::kServeUart, "dorvane-serve, UART line"},
}};

bool IsServe(Kind k) { return k == Kind::kServe || k == Kind::kServeLoaded || k == Kind::kServeUart; }

// The line the shim makes, from the same text it reads.
struct UartLine {
  long txbuf = 4096;
  long baud = 460800;
  // Seconds the line takes for the bytes, 10 bits each.
  [[nodiscard]] double Seconds(std::size_t bytes) const { return static_cast<double>(bytes) * 10.0 / baud; }
};

UartLine ParseUart(const std::string& text) {
  UartLine u;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    if (item.starts_with("txbuf=")) u.txbuf = std::atol(item.c_str() + 6);
    if (item.starts_with("baud=")) u.baud = std::atol(item.c_str() + 5);
    at = end + 1;
  }
  return u;
}

// --- What the board saw.

struct Tally {
  int exchanges = 0;
  int lost = 0;       // no whole answer within the time-out
  int misframed = 0;  // an answer, but not the bytes expected
  std::string firstProblem;
  std::vector<microseconds> times;  // of the good ones
  double seconds = 0;

  void Problem(int lostOnes, int misframedOnes, const std::string& what) {
    if (lost + misframed == 0) firstProblem = what;
    lost += lostOnes;
    misframed += misframedOnes;
  }
  // Lost and misframed ones count wherever they happen, warm-up included.
  void AddProblems(const Tally& more) {
    if (more.lost + more.misframed > 0) Problem(more.lost, more.misframed, more.firstProblem);
  }
  void Add(const Tally& more) {
    AddProblems(more);
    exchanges += more.exchanges;
    times.insert(times.end(), more.times.begin(), more.times.end());
    seconds += more.seconds;
  }
  [[nodiscard]] double Rate() const { return seconds > 0 ? exchanges / seconds : 0.0; }
};

bool Lost(Outcome o) { return o == Outcome::kTimeout || o == Outcome::kLineFailed; }

struct Served {
  const Case* c = nullptr;
  std::unique_ptr<PtyBoardLine> line;
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<BoardClient> board;
  std::uint16_t webPort = 0;
  std::string log;  // dorvane-serve's standard error
  pid_t pid = 0;
  std::mt19937 random{20240611};
};

template <typename F>
Tally Timed(int count, F&& exchange) {
  Tally t;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) exchange(t);
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

// Drive 0, head loaded, track 40: the answer is the mask of drives 0 to 3.
Tally Stats(Served& s, int count) {
  return Timed(count, [&](Tally& t) {
    ++t.exchanges;
    const BoardExchange e = s.board->Stat(0, 0x01, 40);
    if (!e.ok()) {
      t.Problem(Lost(e.outcome) ? 1 : 0, Lost(e.outcome) ? 0 : 1, "STAT: " + std::string(OutcomeName(e.outcome)));
    } else if (e.value != 0x000F) {
      t.Problem(0, 1, "STAT: mask " + std::to_string(e.value));
    } else {
      t.times.push_back(e.roundTrip);
    }
  });
}

// Random drives and tracks; every case's generator starts from the same
// seed, so all are asked the same.
Tally Reads(Served& s, int count, const Images& images) {
  Bytes track(kTrack);
  return Timed(count, [&](Tally& t) {
    ++t.exchanges;
    const int d = static_cast<int>(s.random() % kBenchDrives);
    const int tr = static_cast<int>(s.random() % kBenchTracks);
    const std::string what = "READ drive " + std::to_string(d) + " track " + std::to_string(tr) + ": ";
    const BoardExchange e = s.board->ReadTrack(d, tr, track);
    const auto want = images.Track(d, tr);
    if (!e.ok()) {
      t.Problem(Lost(e.outcome) ? 1 : 0, Lost(e.outcome) ? 0 : 1,
                what + std::string(OutcomeName(e.outcome)) + " after " + std::to_string(e.received) + " bytes");
    } else if (!std::equal(track.begin(), track.end(), want.begin())) {
      t.Problem(0, 1, what + "wrong data");
    } else {
      t.times.push_back(e.roundTrip);
    }
  });
}

// Eight READs sent at once, then their eight answers in order: the time is
// from the first byte sent to the last byte of the eighth answer.
Tally Bursts(Served& s, int count, const Images& images, const UartLine& uart, milliseconds timeout) {
  Bytes asked(kBurst * kBlockSize);
  Bytes answers(kBurst * kFrame);
  return Timed(count, [&](Tally& t) {
    std::array<std::pair<int, int>, kBurst> which{};
    for (int k = 0; k < kBurst; ++k) {
      const int d = static_cast<int>(s.random() % kBenchDrives);
      const int tr = static_cast<int>(s.random() % kBenchTracks);
      which[static_cast<std::size_t>(k)] = {d, tr};
      const CommandBlock block =
          CommandBlock::Build(kRead, PackDriveTrack(d, tr), static_cast<std::uint16_t>(kTrack));
      std::copy(block.bytes.begin(), block.bytes.end(), asked.begin() + k * static_cast<long>(kBlockSize));
    }
    t.exchanges += kBurst;
    const auto lineTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(uart.Seconds(asked.size() + answers.size())));
    const auto start = Clock::now();
    if (!s.line->Write(asked)) {
      t.Problem(kBurst, 0, "burst: the line took no bytes");
      s.board->Recover();
      return;
    }
    const std::size_t got = s.line->ReadUntil(answers, start + lineTime + timeout);
    const auto took = std::chrono::duration_cast<microseconds>(Clock::now() - start);
    const int whole = static_cast<int>(got / kFrame);
    int wrong = 0;
    for (int k = 0; k < whole; ++k) {
      const std::span<const std::uint8_t> frame(answers.data() + k * kFrame, kFrame);
      const auto [d, tr] = which[static_cast<std::size_t>(k)];
      const auto want = images.Track(d, tr);
      if (!FrameGood(frame, kTrack) || !std::equal(want.begin(), want.end(), frame.begin())) ++wrong;
    }
    if (whole == kBurst && wrong == 0) {
      t.times.push_back(took);
      return;
    }
    t.Problem(kBurst - whole, wrong,
              "burst: " + std::to_string(whole) + " of 8 answers whole, " + std::to_string(wrong) + " of them wrong");
    s.board->Recover();
  });
}

// --- The folders.

struct Layout {
  std::string work;
  Images drives;     // work/drives: (a), (b), (d), (e)
  Images webDrives;  // work/web: (c), with the rest of its 5,000 images
  std::array<Bytes, kDownloaders> downloads;
  std::size_t webImages = 0;
};

std::string DownloadName(int k) { return "big-" + std::to_string(k) + ".img"; }

std::optional<Layout> MakeLayout(const Options& options) {
  const auto work = NewFolder(options.imageDir);
  if (!work) return std::nullopt;
  Layout layout;
  layout.work = *work;
  std::error_code ec;
  std::filesystem::create_directory(layout.work + "/drives", ec);
  std::filesystem::create_directory(layout.work + "/web", ec);
  auto drives = WriteImages(layout.work + "/drives");
  auto web = WriteImages(layout.work + "/web");
  if (!drives || !web) return std::nullopt;
  layout.drives = std::move(*drives);
  layout.webDrives = std::move(*web);
  for (int k = 0; k < kDownloaders; ++k) {
    Bytes& bytes = layout.downloads[static_cast<std::size_t>(k)];
    bytes.resize(kDownloadBytes);
    std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(k + 1);
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    if (!WriteFile(layout.webDrives.folder + "/" + DownloadName(k), bytes)) return std::nullopt;
  }
  const int small = std::max(0, options.webImages - kBenchDrives - kDownloaders);
  const Bytes filler(kSmallImageBytes, 0xE5);
  for (int i = 0; i < small; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/small-%05d.img", i);
    if (!WriteFile(layout.webDrives.folder + name, filler)) return std::nullopt;
  }
  layout.webImages = static_cast<std::size_t>(small + kBenchDrives + kDownloaders);
  return layout;
}

// --- Starting the cases.

std::vector<std::string> ServeArguments(const Served& s, const Images& images) {
  std::vector<std::string> args = {"dorvane-serve", "--port", s.line->portName(), "--baud", std::to_string(kRate)};
  for (int d = 0; d < kBenchDrives; ++d) {
    args.push_back("--drive");
    args.push_back(std::to_string(d) + "=" + ImagePath(images.folder, d));
  }
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(s.webPort), "--images", images.folder});
  return args;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

// nullptr, with the reason on stderr, when the case does not come up.
std::unique_ptr<Served> StartCase(const Case& c, const Options& options, const Layout& layout) {
  const Images& images = c.kind == Kind::kServeLoaded ? layout.webDrives : layout.drives;
  // dorvane-serve takes no port 0, so a free one is picked; should another
  // program take it first, the next try picks again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto s = std::make_unique<Served>();
    s->c = &c;
    std::string error;
    dorvane::Result<std::unique_ptr<PtyBoardLine>> created = PtyBoardLine::Create();
    if (!created.ok()) {
      std::fprintf(stderr, "(%c): %s\n", c.letter, created.error().c_str());
      return nullptr;
    }
    s->line = std::move(created).value();
    ChildCommand command;
    if (IsServe(c.kind)) {
      s->webPort = FreeLoopbackPort();
      s->log = layout.work + "/serve-" + c.letter + ".log";
      command.program = options.serveProgram;
      command.args = ServeArguments(*s, images);
      command.stderrPath = s->log;
      if (c.kind == Kind::kServeUart)
        command.env = {"LD_PRELOAD=" + options.uartShim, "DORVANE_UART=" + options.uart};
    } else {
      command.args = {"line_bench", c.kind == Kind::kYardstick ? "--serve=yardstick" : "--serve=window",
                      "--port=" + s->line->portName(), "--images=" + images.folder,
                      "--rate=" + std::to_string(kRate)};
      if (c.kind == Kind::kWindowBusy)
        command.args.push_back("--busy=" + std::to_string(options.busyMs) + "/" + std::to_string(options.busyEveryMs));
    }
    s->child = ChildProcess::Start(command, error);
    if (!s->child) {
      std::fprintf(stderr, "(%c): cannot start: %s\n", c.letter, error.c_str());
      return nullptr;
    }
    s->pid = s->child->pid();
    if (!IsServe(c.kind)) {
      const auto ready = s->child->Line(milliseconds(20000));
      if (!ready || *ready != "ready") {
        std::fprintf(stderr, "(%c) %s did not start\n", c.letter, c.title);
        return nullptr;
      }
    }
    BoardTimeouts timeouts;
    timeouts.reply = milliseconds(options.timeoutMs);
    if (c.kind == Kind::kServeUart) timeouts.baudRate = static_cast<int>(ParseUart(options.uart).baud);
    s->board = std::make_unique<BoardClient>(*s->line, timeouts);
    const bool answers =
        s->board->AwaitAnswer(milliseconds(10000), [&line = *s->line] { line.DropUnread(); });
    if (s->child->Exited()) {
      const std::string log = IsServe(c.kind) ? Tail(s->log) : std::string();
      if (s->child->exitStatus() == 2 && log.find("cannot listen") != std::string::npos) continue;
      std::fprintf(stderr, "(%c) %s ended with status %d\n%s", c.letter, c.title, s->child->exitStatus(),
                   log.c_str());
      return nullptr;
    }
    if (!answers) {
      std::fprintf(stderr, "(%c) %s does not answer the board\n", c.letter, c.title);
      return nullptr;
    }
    if (IsServe(c.kind) && !WebAnswers(s->webPort, milliseconds(10000))) {
      std::fprintf(stderr, "(%c) %s: its web page does not answer on port %u\n%s", c.letter, c.title,
                   static_cast<unsigned>(s->webPort), Tail(s->log).c_str());
      return nullptr;
    }
    return s;
  }
  std::fprintf(stderr, "(%c) %s: no free port to listen on\n", c.letter, c.title);
  return nullptr;
}

// --- The run.

struct Result {
  const Case* c = nullptr;
  Tally stat, read, bursts;
};

struct WebFigures {
  WebTally measured{};  // while the board's exchanges were measured
  double measuredSeconds = 0;
  double serverCpuSeconds = 0;  // dorvane-serve's, all threads, while measured
  WebTally all{};  // from each start of the load to its stop, warm-up included
  double allSeconds = 0;
  int coldRounds = 0;  // windows whose clients had not all sent a request when the board began
  std::string firstFailure;
};

int Share(int total, int round, int rounds) { return total / rounds + (round <= total % rounds ? 1 : 0); }

WebLoadSetup LoadOn(const Served& s, const Layout& layout, int round) {
  WebLoadSetup setup;
  setup.uploadTag = "r" + std::to_string(round);
  setup.port = s.webPort;
  setup.folder = layout.webDrives.folder;
  setup.listed = layout.webImages;
  for (int k = 0; k < kDownloaders; ++k)
    setup.downloads.push_back({DownloadName(k), layout.downloads[static_cast<std::size_t>(k)]});
  // A bound of its own, should the benchmark never stop it.
  setup.until = Clock::now() + std::chrono::minutes(30);
  return setup;
}

std::vector<Result> RunCases(std::vector<std::unique_ptr<Served>>& served, const Options& options,
                             const Layout& layout, WebFigures& web) {
  std::vector<Result> results(served.size());
  const UartLine uart = ParseUart(options.uart);
  const milliseconds timeout(options.timeoutMs);
  const int lineExchanges = options.lineExchanges < 0 ? options.exchanges : options.lineExchanges;
  for (int round = 0; round <= options.rounds; ++round) {
    // Round 0 warms up: first buffers of the ports, the files and the pages.
    const bool warm = round == 0;
    std::printf("  round %d of %d%s\n", round, options.rounds, warm ? " (warm-up)" : "");
    std::fflush(stdout);
    for (std::size_t i = 0; i < served.size(); ++i) {
      Served& s = *served[i];
      const Images& images = s.c->kind == Kind::kServeLoaded ? layout.webDrives : layout.drives;
      const bool onLine = s.c->kind == Kind::kServeUart;
      const bool loaded = s.c->kind == Kind::kServeLoaded;
      // Under the web load, all of the exchanges in one window, the first
      // round's: a load started afresh for each short batch would measure
      // its own start more than the web page's work.
      if (loaded && round > 1) continue;
      // A READ on the line takes 95 ms: its warm-up is short.
      const int count = warm     ? (onLine ? std::min(options.warmUp, 10) : options.warmUp)
                        : loaded ? options.exchanges
                                 : Share(onLine ? lineExchanges : options.exchanges, round, options.rounds);
      const int bursts = !onLine ? 0 : warm ? std::min(options.bursts, 1) : Share(options.bursts, round, options.rounds);

      std::unique_ptr<WebLoad> load;
      WebTally before{};
      Clock::time_point loadStart, measureStart;
      double cpuAtStart = 0;
      if (loaded) {
        loadStart = Clock::now();
        load = std::make_unique<WebLoad>(LoadOn(s, layout, round));
        if (!load->AwaitUnderWay(milliseconds(10000)) && !warm) ++web.coldRounds;
        // A moment for the server to reach its steady state under the load.
        std::this_thread::sleep_for(milliseconds(options.webSettleMs));
        before = load->Counts();
        measureStart = Clock::now();
        cpuAtStart = CpuSecondsOf(s.pid);
      }
      const Tally stat = Stats(s, count);
      const Tally read = Reads(s, count, images);
      const Tally burst = Bursts(s, bursts, images, uart, timeout);
      if (load) {
        const WebTally after = load->Counts();
        const auto measureEnd = Clock::now();
        web.serverCpuSeconds += CpuSecondsOf(s.pid) - cpuAtStart;
        load->Stop();
        const auto loadEnd = Clock::now();
        // The next load starts on a server that has let go of this one's
        // connections: it takes only so many at once.
        const auto bound = Clock::now() + std::chrono::seconds(30);
        while (ConnectionsOn(s.webPort) > 0 && Clock::now() < bound) std::this_thread::sleep_for(milliseconds(50));
        if (web.firstFailure.empty()) web.firstFailure = load->firstFailure();
        if (!warm) {
          AddTo(web.measured, Since(before, after));
          web.measuredSeconds += std::chrono::duration<double>(measureEnd - measureStart).count();
          AddTo(web.all, load->Counts());
          web.allSeconds += std::chrono::duration<double>(loadEnd - loadStart).count();
        }
      }
      Result& r = results[i];
      r.c = s.c;
      for (auto [into, from] : {std::pair{&r.stat, &stat}, {&r.read, &read}, {&r.bursts, &burst}}) {
        if (warm)
          into->AddProblems(*from);
        else
          into->Add(*from);
      }
    }
  }
  return results;
}

// --- Printing.

double Ms(microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

void PrintSpread(const Tally& t) {
  const auto s = Spread(t.times);
  if (!s) {
    std::printf(" %7s %7s %7s", "-", "-", "-");
    return;
  }
  std::printf(" %7.3f %7.3f %7.3f", Ms(s->p50), Ms(s->p99), Ms(s->max));
}

const Result* Find(const std::vector<Result>& results, char letter) {
  for (const Result& r : results)
    if (r.c->letter == letter) return &r;
  return nullptr;
}

void PrintTable(const std::vector<Result>& results, const Options& options) {
  std::printf("\nRound trips in ms, back to back, taken in turn in %d rounds after a warm-up ((c) in the\n"
              "first, all at once under one load); exchanges: STATs and READs measured; lost and\n"
              "misframed: warm-up included\n",
              options.rounds);
  std::printf("%-30s %7s %7s %7s  %7s %7s %7s  %7s %7s %9s %5s %9s\n", "", "STAT", "", "", "READ", "", "",
              "", "", "", "", "");
  std::printf("%-30s %7s %7s %7s  %7s %7s %7s  %7s %7s %9s %5s %9s\n", "case", "p50", "p99", "worst", "p50",
              "p99", "worst", "STAT/s", "READ/s", "exchanges", "lost", "misframed");
  for (const Result& r : results) {
    std::printf("(%c) %-26s", r.c->letter, r.c->title);
    PrintSpread(r.stat);
    std::printf(" ");
    PrintSpread(r.read);
    std::printf("  %7.0f %7.0f %9d %5d %9d\n", r.stat.Rate(), r.read.Rate(), r.stat.exchanges + r.read.exchanges,
                r.stat.lost + r.read.lost, r.stat.misframed + r.read.misframed);
  }
}

void PrintLine(const Result& e, const Options& options) {
  const UartLine uart = ParseUart(options.uart);
  const double line = uart.Seconds(kBurst * kFrame) * 1000.0;
  std::printf("\n(e) on a line of %ld baud with a %ld-byte transmit buffer (DORVANE_UART=\"%s\")\n", uart.baud,
              uart.txbuf, options.uart.c_str());
  // The shim hands bytes to the pty as it takes them into its buffer: the
  // board sees an answer's tail up to a buffer's time early and asks again
  // while the buffer still drains, so single round trips swing between
  // about one and two drains of the buffer; their mean is the line's pace.
  if (!e.read.times.empty()) {
    double sum = 0;
    for (const microseconds t : e.read.times) sum += Ms(t);
    const double mean = sum / static_cast<double>(e.read.times.size());
    const double own = uart.Seconds(kBlockSize + kFrame) * 1000.0;
    std::printf("    READ round trip mean %.1f ms; the line's time for the block and the answer %.1f ms: "
                "ratio %.3f\n",
                mean, own, mean / own);
  }
  const auto s = Spread(e.bursts.times);
  std::printf("    bursts of %d READs sent at once, from the first byte sent to the last byte of the 8th\n"
              "    answer, against the line's own time for %d x %zu bytes, %.1f ms: %zu bursts whole and\n"
              "    right, %d READs lost, %d misframed\n",
              kBurst, kBurst, kFrame, line, e.bursts.times.size(), e.bursts.lost, e.bursts.misframed);
  if (s)
    std::printf("    burst time p50 %.1f ms (ratio %.3f), p99 %.1f ms (%.3f), worst %.1f ms (%.3f)\n", Ms(s->p50),
                Ms(s->p50) / line, Ms(s->p99), Ms(s->p99) / line, Ms(s->max), Ms(s->max) / line);
}

void PrintGoals(const std::vector<Result>& results) {
  std::printf("\n");
  const Result* a = Find(results, 'a');
  const Result* b = Find(results, 'b');
  const auto verdict = [](bool met) { return met ? "met" : "missed"; };
  if (a && b && a->stat.Rate() > 0 && a->read.Rate() > 0) {
    const double stat = b->stat.Rate() / a->stat.Rate();
    const double read = b->read.Rate() / a->read.Rate();
    std::printf("rate of (b) / (a): STAT %.2f, READ %.2f (goal >= 0.9): %s\n", stat, read,
                verdict(stat >= 0.9 && read >= 0.9));
  }
  const Result* c = Find(results, 'c');
  if (b && c) {
    const auto bs = Spread(b->stat.times), br = Spread(b->read.times);
    const auto cs = Spread(c->stat.times), cr = Spread(c->read.times);
    if (bs && br && cs && cr) {
      const double stat = Ms(cs->p99) / Ms(bs->p99);
      const double read = Ms(cr->p99) / Ms(br->p99);
      std::printf("p99 of (c) / (b): STAT %.2f, READ %.2f (goal <= 2): %s\n", stat, read,
                  verdict(stat <= 2 && read <= 2));
    }
  }
  for (const Result& r : results) {
    // On the UART line a READ takes the line's 95 ms by itself.
    if (r.c->kind == Kind::kYardstick || r.c->kind == Kind::kServeUart) continue;
    const auto s = Spread(r.stat.times), rd = Spread(r.read.times);
    if (!s || !rd) continue;
    std::printf("worst of (%c): STAT %.3f ms, READ %.3f ms (goal < 10 ms): %s\n", r.c->letter, Ms(s->max),
                Ms(rd->max), verdict(Ms(s->max) < 10 && Ms(rd->max) < 10));
  }
}

void PrintWeb(const WebFigures& web, const Layout& layout) {
  std::printf("\nWeb load on (c), from %zu images in its folder: requests completed (live views: events\n"
              "received) and MiB sent and received, while the board's exchanges were measured (%.1f s),\n"
              "and in all, from the load's start to its stop (%.1f s)\n",
              layout.webImages, web.measuredSeconds, web.allSeconds);
  std::printf("    %-26s %9s %9s %8s %9s %9s %8s %7s\n", "", "measured", "MiB", "MiB/s", "in all", "MiB",
              "MiB/s", "failed");
  const std::array<int, kWebKinds.size()> clients = {8, kDownloaders, 2, 16};
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  const auto per = [](double x, double seconds) { return seconds > 0 ? x / seconds : 0.0; };
  for (const WebKind kind : kWebKinds) {
    const WebCounts& m = web.measured[static_cast<std::size_t>(kind)];
    const WebCounts& a = web.all[static_cast<std::size_t>(kind)];
    std::printf("    %-26s %9llu %9.1f %8.1f %9llu %9.1f %8.1f %7llu   %d clients\n", WebKindName(kind),
                static_cast<unsigned long long>(m.done), mib(m.bytes), per(mib(m.bytes), web.measuredSeconds),
                static_cast<unsigned long long>(a.done), mib(a.bytes), per(mib(a.bytes), web.allSeconds),
                static_cast<unsigned long long>(a.failed), clients[static_cast<std::size_t>(kind)]);
  }
  std::printf("    dorvane-serve's CPU while measured: %.2f cores\n",
              web.measuredSeconds > 0 ? web.serverCpuSeconds / web.measuredSeconds : 0.0);
  if (web.coldRounds > 0)
    std::printf("    not every client had sent a request when the board began\n");
  if (!web.firstFailure.empty()) std::printf("    first web failure: %s\n", web.firstFailure.c_str());
}

struct Idle {
  IdleFigures figures;
  std::vector<std::pair<std::string, std::uint64_t>> wakeUps;  // by thread, those that woke
};

std::string ThreadName(pid_t pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name + " (" + std::to_string(tid) + ")";
}

Idle MeasureIdleThreads(pid_t pid, int seconds) {
  std::this_thread::sleep_for(milliseconds(500));
  const ProcessUsage before = ReadProcess(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessUsage after = ReadProcess(pid);
  Idle idle;
  idle.figures = Difference(before, after, std::chrono::duration<double>(Clock::now() - start).count(),
                            ::sysconf(_SC_CLK_TCK));
  for (const auto& [tid, now] : after.threads) {
    const auto was = before.threads.find(tid);
    const std::uint64_t woke = now.switches - (was == before.threads.end() ? 0 : was->second.switches);
    if (woke > 0) idle.wakeUps.emplace_back(ThreadName(pid, tid), woke);
  }
  return idle;
}

void PrintIdle(const Idle& idle) {
  const IdleFigures& f = idle.figures;
  const auto count = static_cast<long long>(f.switchesPerSecond * f.seconds + 0.5);
  std::printf("\n(b) idle with the port open and the web page listening, %.0f s, nothing arriving:\n"
              "    %lld wake-ups, %.2f/s (goal 0): %s; CPU %.4f %%; %d threads\n",
              f.seconds, count, f.switchesPerSecond, count == 0 ? "met" : "missed", f.cpuPercent, f.threads);
  for (const auto& [thread, woke] : idle.wakeUps)
    std::printf("    thread %s: %llu\n", thread.c_str(), static_cast<unsigned long long>(woke));
}

// What dorvane-serve said of lost ports or dropped lines, if anything.
void PrintLogNotes(const Served& s) {
  std::ifstream in(s.log);
  for (std::string line; std::getline(in, line);)
    if (line.find("lost") != std::string::npos || line.find("dropped") != std::string::npos ||
        line.find("not ended") != std::string::npos)
      std::printf("(%c) dorvane-serve said: %s\n", s.c->letter, line.c_str());
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Run(const Options& options) {
  if (options.only.find('e') != std::string::npos &&
      (options.uartShim.empty() || !std::filesystem::exists(options.uartShim))) {
    std::fprintf(stderr,
                 "(e) needs the uart shim (dorvane_uart_shim, built with the tests): %s; give --uart-shim=PATH "
                 "or leave (e) out with --only\n",
                 options.uartShim.empty() ? "not built" : options.uartShim.c_str());
    return 4;
  }
  auto layout = MakeLayout(options);
  if (!layout) return 4;
  const auto cleanUp = [&] { std::filesystem::remove_all(layout->work); };
  const int lineExchanges = options.lineExchanges < 0 ? options.exchanges : options.lineExchanges;
  const UartLine uart = ParseUart(options.uart);
  std::printf("line bench: %d drives of %d tracks of %zu bytes; %d STATs and %d READs a case ((e): %d), "
              "%d bursts; %ld CPUs, load %s\n",
              kBenchDrives, kBenchTracks, kTrack, options.exchanges, options.exchanges, lineExchanges,
              options.bursts, ::sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  if (options.only.find('e') != std::string::npos)
    std::printf("(e) takes at least %.0f s: its line's time\n",
                uart.Seconds(static_cast<std::size_t>(lineExchanges) * (kFrame + kBlockSize) +
                             static_cast<std::size_t>(options.bursts) * kBurst * kFrame));
  std::fflush(stdout);

  std::vector<std::unique_ptr<Served>> served;
  for (const Case& c : kCases) {
    if (options.only.find(c.letter) == std::string::npos) continue;
    std::printf("  starting (%c) %s\n", c.letter, c.title);
    std::fflush(stdout);
    auto s = StartCase(c, options, *layout);
    if (!s) {
      served.clear();
      cleanUp();
      return 4;
    }
    served.push_back(std::move(s));
  }

  WebFigures web;
  const std::vector<Result> results = RunCases(served, options, *layout, web);
  std::optional<Idle> idle;
  for (const auto& s : served) {
    if (s->c->kind != Kind::kServe || options.idleSeconds <= 0) continue;
    std::printf("  idle: (b) for %d s\n", options.idleSeconds);
    std::fflush(stdout);
    idle = MeasureIdleThreads(s->pid, options.idleSeconds);
  }
  for (auto& s : served) {
    if (!IsServe(s->c->kind)) {
      s->child->Finish();
      continue;
    }
    const int status = s->child->Stop(SIGTERM);
    if (status != 0) std::printf("(%c) dorvane-serve ended with status %d on SIGTERM\n", s->c->letter, status);
    PrintLogNotes(*s);
  }

  PrintTable(results, options);
  if (const Result* e = Find(results, 'e')) PrintLine(*e, options);
  PrintGoals(results);
  if (Find(results, 'c')) PrintWeb(web, *layout);
  if (idle) PrintIdle(*idle);

  int problems = 0;
  for (const Result& r : results) {
    for (const Tally* t : {&r.stat, &r.read, &r.bursts}) {
      if (t->lost + t->misframed == 0) continue;
      problems += t->lost + t->misframed;
      std::printf("(%c): %d lost, %d misframed; first: %s\n", r.c->letter, t->lost, t->misframed,
                  t->firstProblem.c_str());
    }
  }
  served.clear();
  cleanUp();
  std::printf("\nload at the end %s\nresult: %s\n", LoadAverage().c_str(), problems == 0 ? "good" : "FAILED");
  return problems == 0 ? 0 : 1;
}

// "200/250": milliseconds busy, every so many.
bool ParseBusy(const std::string& text, int& busy, int& every) {
  return std::sscanf(text.c_str(), "%d/%d", &busy, &every) == 2 && busy >= 0 && every > 0;
}

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--exchanges=N] [--line-exchanges=N] [--bursts=N] [--rounds=N]\n"
               "          [--warm-up=N] [--idle-seconds=S] [--timeout-ms=MS] [--busy=MS/EVERY]\n"
               "          [--web-images=N] [--web-settle-ms=MS] [--uart=LINE] [--only=abcde] [--image-dir=DIR]\n"
               "          [--serve-program=PATH] [--uart-shim=PATH]\n",
               program);
}

}  // namespace
}  // namespace dorvane::bench

int main(int argc, char** argv) {
  using namespace dorvane::bench;
  // A contender that has ended must not end the benchmark when it is told
  // to quit.
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  options.imageDir = DefaultImageDir();
  ServeOptions serve;
  serve.argv = argv;
  std::string kind;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (auto v = IntOption(a, "exchanges")) {
      options.exchanges = *v;
    } else if (auto v = IntOption(a, "line-exchanges")) {
      options.lineExchanges = *v;
    } else if (auto v = IntOption(a, "bursts")) {
      options.bursts = *v;
    } else if (auto v = IntOption(a, "rounds")) {
      options.rounds = *v;
    } else if (auto v = IntOption(a, "warm-up")) {
      options.warmUp = *v;
    } else if (auto v = IntOption(a, "idle-seconds")) {
      options.idleSeconds = *v;
    } else if (auto v = IntOption(a, "timeout-ms")) {
      options.timeoutMs = *v;
    } else if (auto v = IntOption(a, "web-images")) {
      options.webImages = *v;
    } else if (auto v = IntOption(a, "web-settle-ms")) {
      options.webSettleMs = *v;
    } else if (auto v = TextOption(a, "busy")) {
      if (!ParseBusy(*v, options.busyMs, options.busyEveryMs)) {
        Usage(argv[0]);
        return 4;
      }
      serve.busyMs = options.busyMs;
      serve.busyEveryMs = options.busyEveryMs;
    } else if (auto v = TextOption(a, "uart")) {
      options.uart = *v;
    } else if (auto v = TextOption(a, "only")) {
      options.only = *v;
    } else if (auto v = TextOption(a, "image-dir")) {
      options.imageDir = *v;
    } else if (auto v = TextOption(a, "serve-program")) {
      options.serveProgram = *v;
    } else if (auto v = TextOption(a, "uart-shim")) {
      options.uartShim = *v;
    } else if (!TakeContenderOption(a, serve, kind)) {
      Usage(argv[0]);
      return 4;
    }
  }
  if (const std::optional<int> ran = RunContender(kind, serve)) return *ran;
  if (!kind.empty() || options.exchanges < 1 || options.lineExchanges < -1 || options.bursts < 0 ||
      options.rounds < 1 || options.warmUp < 0 || options.idleSeconds < 0 || options.timeoutMs < 1 ||
      options.webImages < 0 || options.webSettleMs < 0) {
    Usage(argv[0]);
    return 4;
  }
  return Run(options);
}
