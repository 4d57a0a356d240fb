// The command server's own cost per block, with no line: bytes handed to
// Received, answers to a sink that only counts them, a real image file
// behind the drive table. Each benchmark also reports the allocations made
// while serving, on any thread (the goal is none), and its time per block
// as a ratio to the yardstick's (bench/yardstick.cpp: the least work that
// answers the same block from the same file), measured in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "drive_service/command_server.h"
#include "temp_dir.h"

// Counts every allocation through operator new.
namespace {
std::atomic<long long> allocations{0};
}
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kTracks = 80;

class CountingLine : public LineOutput, public ServerEvents {
 public:
  void Send(std::span<const std::uint8_t> bytes) override { sent += bytes.size(); }
  void UpdateIndicators(int, int, int) override {}
  std::size_t sent = 0;
};


struct Rig {
  Rig() { (void)drives.LoadImage(0, folder.File("bench.dsk", testing::Pattern(kTracks * kMaxTrackLength))); }
  testing::TempDir folder;
  DriveTable drives;
  CountingLine line;
  CommandServer server{drives, line, line};
  Clock::time_point now = Clock::now();
};

Bytes BlockBytes(std::string_view letters, std::uint16_t p1, std::uint16_t p2) {
  const auto b = CommandBlock::Build(letters, p1, p2);
  return Bytes(b.bytes.begin(), b.bytes.end());
}

// Runs the server's part of one exchange, counting what it allocated.
template <typename F>
void Serve(F&& part, long long& served) {
  const long long before = allocations.load();
  part();
  served += allocations.load() - before;
}

void Report(benchmark::State& state, long long served) {
  state.counters["allocs_per_block"] =
      benchmark::Counter(static_cast<double>(served), benchmark::Counter::kAvgIterations);
}

// --- The yardstick's work for one READ, as bench/yardstick.cpp does it: a
// pread of the track, its sum and the frame handed on. No checks, no
// counters. (Its STAT is a constant, too little to set a ratio against.)
class Yardstick {
 public:
  explicit Yardstick(const std::string& image) : fd_(::open(image.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Yardstick() { ::close(fd_); }
  void Read(std::span<const std::uint8_t> block) {
    const unsigned p1 = block[4] | (block[5] << 8);
    const unsigned length = std::min<unsigned>(block[6] | (block[7] << 8), 4384);
    if (::pread(fd_, frame_.data(), length, static_cast<off_t>(p1 & 0x0FFF) * length) != length) return;
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) sum += frame_[i];
    frame_[length] = static_cast<std::uint8_t>(sum & 0xFF);
    frame_[length + 1] = static_cast<std::uint8_t>(sum >> 8);
    benchmark::DoNotOptimize(frame_);
    sink_ += length + 2;
  }

 private:
  int fd_;
  std::array<std::uint8_t, 4386> frame_{};
  std::size_t sink_ = 0;
};

using Nanos = std::chrono::duration<double, std::nano>;

// Time per call of f over enough calls to see past the clock's grain.
template <typename F>
double NanosPer(F&& f) {
  constexpr int kCalls = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) f(i);
  return Nanos(std::chrono::steady_clock::now() - start).count() / kCalls;
}

// The product's time per block over the yardstick's, each timed in turn in
// this run: under 1 the product is the cheaper.
void ReportRatio(benchmark::State& state, double productNanos, double yardstickNanos) {
  state.counters["x_yardstick"] = productNanos / yardstickNanos;
}

void BM_Stat(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kStat, 0x0100, 40);
  long long served = 0;
  for (auto _ : state) Serve([&] { rig.server.Received(block, rig.now); }, served);
  Report(state, served);
  if (rig.line.sent != static_cast<std::size_t>(state.iterations()) * kBlockSize)
    state.SkipWithError("answers missing");
}
BENCHMARK(BM_Stat);

void BM_Read4384(benchmark::State& state) {
  Rig rig;
  std::vector<Bytes> blocks;
  for (int t = 0; t < kTracks; ++t) blocks.push_back(BlockBytes(kRead, PackDriveTrack(0, t), 4384));
  long long served = 0;
  std::size_t i = 0;
  for (auto _ : state)
    Serve([&] { rig.server.Received(blocks[i++ % blocks.size()], rig.now); }, served);
  Report(state, served);
  if (rig.line.sent != static_cast<std::size_t>(state.iterations()) * kMaxFrameSize)
    state.SkipWithError("frames missing");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxTrackLength));
  Yardstick yardstick(rig.folder.path() / "bench.dsk");
  const auto nth = [&](int n) { return std::span<const std::uint8_t>(blocks[static_cast<std::size_t>(n) % blocks.size()]); };
  const double product = NanosPer([&](int n) { rig.server.Received(nth(n), rig.now); });
  ReportRatio(state, product, NanosPer([&](int n) { yardstick.Read(nth(n)); }));
}
BENCHMARK(BM_Read4384);

// Guarded so that this file also builds on a tree from before the counters,
// for the figure with and without them (README, Benchmarks).
#if __has_include("drive_service/line_counters.h")
// What a view's look at the line costs the serving thread: one copy of the
// counters, taken once a second, against the yardstick's READ.
void BM_LineCountersCopy(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kRead, PackDriveTrack(0, 1), 4384);
  rig.server.Received(block, rig.now);
  for (auto _ : state) {
    LineCounters copy = rig.server.counters();
    benchmark::DoNotOptimize(copy);
  }
  Yardstick yardstick(rig.folder.path() / "bench.dsk");
  const double product = NanosPer([&](int) {
    LineCounters copy = rig.server.counters();
    benchmark::DoNotOptimize(copy);
  });
  ReportRatio(state, product, NanosPer([&](int) { yardstick.Read(block); }));
}
BENCHMARK(BM_LineCountersCopy);
#endif

// The block, then its frame in a second arrival, as a line delivers them.
void BM_Writ4384(benchmark::State& state) {
  Rig rig;
  std::vector<Bytes> blocks;
  for (int t = 0; t < kTracks; ++t) blocks.push_back(BlockBytes(kWrit, PackDriveTrack(0, t), 4384));
  Bytes frame(kMaxFrameSize);
  for (std::size_t b = 0; b < kMaxTrackLength; ++b) frame[b] = static_cast<std::uint8_t>(b * 3);
  AppendDataSum(frame, kMaxTrackLength);
  // The first write starts the drive table's sync worker, once.
  rig.server.Received(blocks[0], rig.now);
  rig.server.Received(frame, rig.now);
  rig.line.sent = 0;
  long long served = 0;
  std::size_t i = 0;
  for (auto _ : state)
    Serve([&] {
      rig.server.Received(blocks[i++ % blocks.size()], rig.now);
      rig.server.Received(frame, rig.now);
    }, served);
  Report(state, served);
  if (rig.line.sent != static_cast<std::size_t>(state.iterations()) * 2 * kBlockSize)
    state.SkipWithError("answers missing");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxTrackLength));
}
BENCHMARK(BM_Writ4384);

// A block in three pieces, then its quiet: the partial dropped by TimePassed.
void BM_PartialDropped(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kStat, 0, 0);
  const std::span<const std::uint8_t> piece(block.data(), 3);
  long long served = 0;
  for (auto _ : state)
    Serve([&] {
      rig.server.Received(piece, rig.now);
      rig.now += kQuietDrop;
      rig.server.TimePassed(rig.now);
    }, served);
  Report(state, served);
  if (rig.server.Busy()) state.SkipWithError("a partial block was kept");
}
BENCHMARK(BM_PartialDropped);

}  // namespace
}  // namespace dorvane

BENCHMARK_MAIN();
