// The command server's own cost per tick, through the scripted fake line (its
// recording is off, so the figures are the server's and the image file's).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "drive_service/command_server.h"
#include "fake_serial_link.h"
#include "recording_display.h"
#include "temp_dir.h"

// Counts every allocation, so that a benchmark can show how many happen
// inside the server's tick (the goal is none).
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

using testing::Bytes;

// Ticks the server, adding to tickAllocations what the tick itself allocated.
void TimedTick(CommandServer& server, long long& tickAllocations) {
  const long long before = allocations.load();
  server.Tick();
  tickAllocations += allocations.load() - before;
}

void ReportAllocations(benchmark::State& state, long long tickAllocations) {
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(tickAllocations), benchmark::Counter::kAvgIterations);
}

struct Rig {
  Rig() {
    link.record = false;
    (void)drives.LoadImage(0, dir.File("bench.dsk", testing::Pattern(80 * kMaxTrackLength)));
  }
  testing::TempDir dir;
  DriveTable drives;
  testing::FakeSerialLink link;
  testing::RecordingDisplay display;
  CommandServer server{drives, link, display};
};

Bytes BlockBytes(std::string_view letters, std::uint16_t p1, std::uint16_t p2) {
  const auto b = CommandBlock::Build(letters, p1, p2);
  return Bytes(b.bytes.begin(), b.bytes.end());
}

void BM_IdleTick(benchmark::State& state) {
  Rig rig;
  long long tickAllocations = 0;
  for (auto _ : state) TimedTick(rig.server, tickAllocations);
  ReportAllocations(state, tickAllocations);
}
BENCHMARK(BM_IdleTick);

void BM_Read4384(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kRead, PackDriveTrack(0, 40), 4384);
  long long tickAllocations = 0;
  for (auto _ : state) {
    rig.link.Arrive(block);
    TimedTick(rig.server, tickAllocations);
  }
  ReportAllocations(state, tickAllocations);
  if (rig.link.bytesWritten != static_cast<std::size_t>(state.iterations()) * 4386) state.SkipWithError("frames missing");
  state.SetBytesProcessed(state.iterations() * 4384);
}
BENCHMARK(BM_Read4384);

void BM_Writ4384(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kWrit, PackDriveTrack(0, 40), 4384);
  Bytes frame = testing::Pattern(4386, 3);
  AppendDataSum(frame, 4384);
  // The fake line's own buffering may allocate while the frame is read; the
  // count here is an upper bound for the server.
  long long tickAllocations = 0;
  for (auto _ : state) {
    rig.link.Arrive(block);
    rig.link.ArriveDuringTrackWait(frame);
    TimedTick(rig.server, tickAllocations);
  }
  ReportAllocations(state, tickAllocations);
  if (rig.link.bytesWritten != static_cast<std::size_t>(state.iterations()) * 20) state.SkipWithError("answers missing");
  state.SetBytesProcessed(state.iterations() * 4384);
}
BENCHMARK(BM_Writ4384);

}  // namespace
}  // namespace dorvane

BENCHMARK_MAIN();
