/*
 * Turns the bytes of the serial line into served commands. Received gathers ten bytes into
 * rxBlock_, and TakeBlock checks the block, picks its handler and reports the exchange through
 * Served. An accepted "WRIT" switches the stream to frame mode, where the following bytes fill
 * trackBuffer_ until FinishFrame writes the track and answers "WSTA". Reads use the same buffer,
 * which works because no block is taken while a frame is awaited.
 */
#include "drive_service/command_server.h"

#include <algorithm>
#include <cstring>

namespace dorvane {

namespace {

std::uint16_t Code(LinkStatus s) { return static_cast<std::uint16_t>(s); }

DriveCounters& Of(LineCounters& c, int drive) {
  return c.drives[static_cast<std::size_t>(drive) % c.drives.size()];
}

}  // namespace

void CommandServer::Received(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  // No deadline is applied here: bytes that waited in the line while the
  // program was held up arrived in time, however late they are taken.
  counters_.bytesIn += bytes.size();
  while (!bytes.empty()) {
    if (awaitingFrame_) {
      // The frame is the track plus two sum bytes: at length 4096 with 4000 bytes in, 98 are still
      // wanted. Anything beyond them stays in bytes and starts the next block.
      const std::size_t want = frameLength_ + 2 - frameCount_;
      const std::size_t take = std::min(want, bytes.size());
      std::copy_n(bytes.begin(), take, trackBuffer_.begin() + static_cast<std::ptrdiff_t>(frameCount_));
      frameCount_ += take;
      bytes = bytes.subspan(take);
      if (frameCount_ == frameLength_ + 2) FinishFrame(now, true);
      continue;
    }
    if (rxCount_ == 0) blockBegan_ = now;
    const std::size_t take = std::min(kBlockSize - static_cast<std::size_t>(rxCount_), bytes.size());
    std::copy_n(bytes.begin(), take, rxBlock_.bytes.begin() + rxCount_);
    rxCount_ += static_cast<int>(take);
    bytes = bytes.subspan(take);
    // Each piece of a block restarts the quiet time, so a slow block survives as long as no gap
    // reaches kQuietDrop.
    lastByte_ = now;
    if (rxCount_ == static_cast<int>(kBlockSize)) {
      // Whatever follows starts a new block.
      rxCount_ = 0;
      // rxCount_ is zero by now, but rxBlock_ keeps its ten bytes for the handlers until the next
      // block overwrites them.
      TakeBlock(now);
    }
  }
}

void CommandServer::TimePassed(Clock::time_point now) {
  if (awaitingFrame_ && now >= frameDeadline_) FinishFrame(now, false);
  if (!awaitingFrame_ && rxCount_ > 0 && now - lastByte_ >= kQuietDrop) DropPartial(now);
}

std::optional<Clock::time_point> CommandServer::NextDeadline() const {
  // rxCount_ is zero while a frame is awaited, so the two deadlines never compete.
  if (awaitingFrame_) return frameDeadline_;
  if (rxCount_ > 0) return lastByte_ + kQuietDrop;
  return std::nullopt;
}

void CommandServer::LineClosed(Clock::time_point now) {
  if (awaitingFrame_) FinishFrame(now, false);
}

void CommandServer::LineOpened(Clock::time_point now) {
  counters_ = LineCounters{};
  counters_.opened = now;
}

void CommandServer::DriveChanged(int d) {
  // The change is only noted. The rest of the frame must still be taken as frame bytes, or it
  // would be read as command blocks.
  if (awaitingFrame_ && frameExchange_.drive == d) frameDriveChanged_ = true;
}

void CommandServer::DropPartial(Clock::time_point now) {
  Exchange x;
  x.began = blockBegan_;
  x.ended = now;
  x.partialBytes = rxCount_;
  std::memcpy(x.command.data(), rxBlock_.bytes.data(), 4);
  x.silence = Exchange::Silence::kPartialBlock;
  rxCount_ = 0;
  ++counters_.partialBlocks;
  events_.Served(x);
}

void CommandServer::TakeBlock(Clock::time_point now) {
  Exchange x;
  x.began = blockBegan_;
  std::memcpy(x.command.data(), rxBlock_.bytes.data(), 4);
  // The sum is tested before the letters, so a damaged block is not counted as a command and does
  // not move lastGoodBlock.
  if (!rxBlock_.Valid()) {
    x.silence = Exchange::Silence::kBadSum;
    ++counters_.badSums;
  } else if (rxBlock_.Is(kRead)) {
    ++counters_.readBlocks;
    counters_.lastGoodBlock = now;
    HandleRead(x);
  } else if (rxBlock_.Is(kWrit)) {
    ++counters_.writBlocks;
    counters_.lastGoodBlock = now;
    HandleWrit(x, now);
    if (awaitingFrame_) return;  // reported once the frame is in or late
  } else if (rxBlock_.Is(kStat)) {
    ++counters_.statBlocks;
    counters_.lastGoodBlock = now;
    HandleStat(x);
  } else {
    x.silence = Exchange::Silence::kUnknownCommand;
    ++counters_.unknownCommands;
  }
  x.ended = now;
  events_.Served(x);
}

void CommandServer::HandleRead(Exchange& x) {
  // The drive is the top four bits and the track the lower twelve: 0x2005 is drive 2, track 5.
  x.drive = DriveOf(rxBlock_.param1());
  x.track = TrackOf(rxBlock_.param1());
  x.length = rxBlock_.param2();
  const auto length = static_cast<std::size_t>(x.length);
  if (!drives_.DriveLoaded(x.drive)) {
    x.silence = Exchange::Silence::kEmptyDrive;
    return;
  }
  // This limit keeps the read and its sum inside trackBuffer_: 4384 + 2 bytes at most, out of
  // 4484.
  if (length > kMaxTrackLength) {
    x.silence = Exchange::Silence::kTooLong;
    return;
  }
  events_.UpdateIndicators(x.drive, 255, x.track);
  // The position becomes track times length, so track 5 at length 4096 starts at byte 20480. The
  // board's length therefore decides where a track lies.
  drives_.SeekTrack(x.drive, x.track, x.length);
  // A track not all there and a read that failed get the same silence.
  const Result<std::size_t> got = drives_.ReadTrack(x.drive, std::span(trackBuffer_).first(length));
  if (!got.ok() || *got < length) {
    x.silence = Exchange::Silence::kShortImage;
    return;
  }
  AppendDataSum(trackBuffer_, length);
  Send(std::span(trackBuffer_).first(length + 2));
  x.answer = Exchange::Answer::kFrame;
  ++Of(counters_, x.drive).reads;
}

void CommandServer::HandleWrit(Exchange& x, Clock::time_point now) {
  x.drive = DriveOf(rxBlock_.param1());
  x.track = TrackOf(rxBlock_.param1());
  x.length = rxBlock_.param2();
  // A protected drive is refused as an empty one is: the board has nothing
  // to send, and the image is never touched.
  x.writeProtected = drives_.DriveProtected(x.drive);
  if (!drives_.DriveLoaded(x.drive) || x.writeProtected ||
      static_cast<std::size_t>(x.length) > kMaxTrackLength) {
    // awaitingFrame_ stays false here, so the bytes after a refusal are taken as a new block.
    Send(CommandBlock::Build(kWrit, Code(LinkStatus::kRefused), 0));
    x.answer = Exchange::Answer::kRefused;
    x.status = Code(LinkStatus::kRefused);
    // Every refusal of a write passes here.
    ++counters_.refusedWrites;
    ++Of(counters_, x.drive).refusedWrites;
    return;
  }
  drives_.SeekTrack(x.drive, x.track, x.length);
  Send(CommandBlock::Build(kWrit, Code(LinkStatus::kAccepted), 0));
  // The wait is measured from the go-ahead.
  awaitingFrame_ = true;
  // A change noted during an earlier frame must not reject this one.
  frameDriveChanged_ = false;
  frameCount_ = 0;
  frameLength_ = static_cast<std::size_t>(x.length);
  // Arriving frame bytes do not extend this deadline, unlike the quiet time of a partial block.
  frameDeadline_ = now + kWriteWait;
  // x is a local of TakeBlock, so the exchange is copied to last until FinishFrame completes and
  // reports it.
  frameExchange_ = x;
  frameExchange_.answer = Exchange::Answer::kGoAhead;
}

void CommandServer::FinishFrame(Clock::time_point now, bool complete) {
  awaitingFrame_ = false;
  Exchange& x = frameExchange_;
  const std::span frame = std::span(trackBuffer_).first(frameCount_);
  // The status starts as the answer for a short, late or wrongly summed frame. Once the sum is
  // good it becomes kShortWrite, so the failing branches need only note a reason, and a full write
  // alone sets kAccepted.
  LinkStatus status = LinkStatus::kBadFrame;
  if (complete && FrameGood(frame, frameLength_)) {
    status = LinkStatus::kShortWrite;
    if (frameDriveChanged_) {
      NoteWriteFailure(x.drive, false, "the image in the drive was changed while its track came");
    } else if (drives_.DriveProtected(x.drive)) {
      // A protection that came during the frame refuses it as a changed
      // image does, and without the table's failure, which allocates.
      NoteWriteFailure(x.drive, false, "the drive was write-protected while its track came");
    } else {
      // Positioned afresh: nothing may have moved the image meanwhile.
      drives_.SeekTrack(x.drive, x.track, x.length);
      // The two sum bytes at the end of the frame are left out of the image.
      const Result<std::size_t> put = drives_.WriteTrack(x.drive, frame.first(frameLength_));
      if (put.ok() && *put == frameLength_)
        status = LinkStatus::kAccepted;
      else if (!put.ok())
        NoteWriteFailure(x.drive, true, put.error());
      else
        NoteWriteFailure(x.drive, true, "the image took fewer bytes than the track");
    }
  }
  // Counted before Served is called, so an owner that reads the counters from there finds this
  // frame included.
  CountFrame(x, status);
  Send(CommandBlock::Build(kWsta, Code(status), 0));
  x.answer = Exchange::Answer::kWriteStatus;
  x.status = Code(status);
  x.ended = now;
  events_.Served(x);
}

void CommandServer::CountFrame(const Exchange& x, LinkStatus status) {
  DriveCounters& drive = Of(counters_, x.drive);
  switch (status) {
    case LinkStatus::kAccepted: ++drive.writes; break;
    case LinkStatus::kBadFrame: ++counters_.badFrames; ++drive.badFrames; break;
    case LinkStatus::kShortWrite: ++counters_.failedWrites; ++drive.failedWrites; break;
    // FinishFrame does not pass this status; HandleWrit counts refusals itself.
    case LinkStatus::kRefused: break;
  }
}

void CommandServer::NoteWriteFailure(int drive, bool nameImage, std::string_view reason) {
  // A new object replaces the previous failure, so an image name from that one cannot linger
  // beside this reason.
  WriteFailure& f = counters_.lastWriteFailure.emplace();
  f.drive = drive;
  // Only a write that failed in the table gets here with the image named;
  // that failure has allocated its reason already.
  if (nameImage) f.image.Assign(drives_.ImagePath(drive));
  f.reason.Assign(reason);
}

void CommandServer::HandleStat(Exchange& x) {
  const std::uint16_t param1 = rxBlock_.param1();
  // "STAT" packs param1 differently from "READ" and "WRIT": the drive is the low byte and the head
  // load the high byte, so 0x0102 is drive 2 with its head loaded.
  x.drive = param1 & 0x00FF;
  x.track = rxBlock_.param2();
  // The high byte is passed unshifted, so a loaded head arrives as 256 or more; receivers should
  // test only for zero.
  events_.UpdateIndicators(x.drive, param1 & 0xFF00, x.track);
  const std::uint16_t mask = drives_.LoadedDriveMask();
  // Bit d of the mask stands for drive d: images in drives 0 and 2 give 5.
  Send(CommandBlock::Build(kStat, 0, mask));
  x.answer = Exchange::Answer::kStat;
  x.status = mask;
}

}  // namespace dorvane
