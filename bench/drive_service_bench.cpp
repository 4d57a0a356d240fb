// The command server's own cost per block, with no line: bytes handed to
// Received, answers to a sink that only counts them, a real image file
// behind the drive table. Each benchmark also reports the allocations made
// while serving, on any thread (the goal is none).
#include <benchmark/benchmark.h>

#include <atomic>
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
}
BENCHMARK(BM_Read4384);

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
