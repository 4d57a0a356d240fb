// The command server's own cost per tick, through the scripted fake line (its
// recording is off, so the figures are the server's and the image file's).
#include <benchmark/benchmark.h>

#include "drive_service/command_server.h"
#include "fake_serial_link.h"
#include "recording_display.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using testing::Bytes;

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
  for (auto _ : state) rig.server.Tick();
}
BENCHMARK(BM_IdleTick);

void BM_Read4384(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kRead, PackDriveTrack(0, 40), 4384);
  for (auto _ : state) {
    rig.link.Arrive(block);
    rig.server.Tick();
  }
  if (rig.link.bytesWritten != static_cast<std::size_t>(state.iterations()) * 4386) state.SkipWithError("frames missing");
  state.SetBytesProcessed(state.iterations() * 4384);
}
BENCHMARK(BM_Read4384);

void BM_Writ4384(benchmark::State& state) {
  Rig rig;
  const Bytes block = BlockBytes(kWrit, PackDriveTrack(0, 40), 4384);
  Bytes frame = testing::Pattern(4386, 3);
  AppendDataSum(frame, 4384);
  for (auto _ : state) {
    rig.link.Arrive(block);
    rig.link.ArriveDuringTrackWait(frame);
    rig.server.Tick();
  }
  if (rig.link.bytesWritten != static_cast<std::size_t>(state.iterations()) * 20) state.SkipWithError("answers missing");
  state.SetBytesProcessed(state.iterations() * 4384);
}
BENCHMARK(BM_Writ4384);

}  // namespace
}  // namespace dorvane

BENCHMARK_MAIN();
