#include "drive_service/command_server.h"

namespace dorvane {

void CommandServer::Tick() {
  display_.ReportPendingPortError();

  const std::size_t got =
      link_.Read(std::span(rxBlock.bytes).subspan(static_cast<std::size_t>(rxCount)));
  if (got == 0) {
    // A quiet tick drops a partial block; this is what restores framing.
    rxCount = 0;
    return;
  }
  rxCount += static_cast<int>(got);
  if (rxCount < static_cast<int>(kBlockSize)) return;
  rxCount = 0;

  if (!rxBlock.Valid()) return;
  if (rxBlock.Is(kRead)) {
    HandleRead();
  } else if (rxBlock.Is(kWrit)) {
    HandleWrit();
  } else if (rxBlock.Is(kStat)) {
    HandleStat();
  }
}

void CommandServer::HandleRead() {
  const int drive = DriveOf(rxBlock.param1());
  const int track = TrackOf(rxBlock.param1());
  const std::size_t length = rxBlock.param2();
  if (!drives_.DriveLoaded(drive) || length > kMaxTrackLength) return;

  display_.UpdateIndicators(drive, 255, track);
  drives_.SeekTrack(drive, track, static_cast<int>(length));
  if (drives_.ReadTrack(drive, std::span(trackBuffer).first(length)) < length) return;
  AppendDataSum(trackBuffer, length);
  link_.Write(std::span(trackBuffer).first(length + 2));
}

void CommandServer::HandleWrit() {
  const int drive = DriveOf(rxBlock.param1());
  const int track = TrackOf(rxBlock.param1());
  const std::size_t length = rxBlock.param2();
  if (!drives_.DriveLoaded(drive) || length > kMaxTrackLength) {
    Send(CommandBlock::Build(kWrit, static_cast<std::uint16_t>(LinkStatus::kRefused), 0));
    return;
  }

  drives_.SeekTrack(drive, track, static_cast<int>(length));
  const CommandBlock goAhead =
      CommandBlock::Build(kWrit, static_cast<std::uint16_t>(LinkStatus::kAccepted), 0);
  link_.SetTimeouts(LinkTimeouts::trackWaitTimeouts);
  Send(goAhead);

  const std::span frame = std::span(trackBuffer).first(length + 2);
  const std::size_t got = link_.Read(frame);
  LinkStatus status = LinkStatus::kBadFrame;
  if (FrameGood(frame.first(got), length)) {
    status = drives_.WriteTrack(drive, frame.first(length)) == length ? LinkStatus::kAccepted
                                                                      : LinkStatus::kShortWrite;
  }
  Send(CommandBlock::Build(kWsta, static_cast<std::uint16_t>(status), 0));
  link_.SetTimeouts(LinkTimeouts::pollTimeouts);
}

void CommandServer::HandleStat() {
  const std::uint16_t param1 = rxBlock.param1();
  display_.UpdateIndicators(param1 & 0x00FF, param1 & 0xFF00, rxBlock.param2());
  Send(CommandBlock::Build(kStat, 0, drives_.LoadedDriveMask()));
}

void CommandServer::Send(const CommandBlock& block) { link_.Write(block.bytes); }

}  // namespace dorvane
