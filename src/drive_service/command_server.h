// The command server as a state machine: its inputs are the bytes that arrive
// and the passing of time, its outputs the bytes it sends and the drive
// activity it reports. It never waits and never reads the clock itself; the
// caller tells it the time, so tests can drive it with a fake one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "drive_service/command_link.h"
#include "drive_service/drive_table.h"
#include "drive_service/line_counters.h"

namespace dorvane {

using Clock = std::chrono::steady_clock;

// A partial block is dropped once the line has been quiet this long.
inline constexpr std::chrono::milliseconds kQuietDrop{10};
inline constexpr std::chrono::milliseconds kWriteWait{kWriteWaitMs};

// Where the server's answers go. Send hands the bytes over and returns at
// once; they leave in order.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void Send(std::span<const std::uint8_t> bytes) = 0;
};

// One block served or dropped, as a trace shows it.
struct Exchange {
  enum class Answer : std::uint8_t {
    kFrame,        // "READ": the track and its sum
    kGoAhead,      // "WRIT" 0 sent, frame awaited
    kWriteStatus,  // "WSTA" with status, after a frame or its deadline
    kRefused,      // "WRIT" 1
    kStat,         // "STAT" with the loaded-drive mask
    kSilent,       // nothing sent; see silence
  };
  enum class Silence : std::uint8_t {
    kNone,
    kBadSum,
    kUnknownCommand,
    kEmptyDrive,
    kTooLong,
    kShortImage,    // "READ" past the end of the image, or a failed read
    kPartialBlock,  // fewer than 10 bytes, then quiet
  };

  Clock::time_point began{};  // first byte of the block
  Clock::time_point ended{};  // the answer handed to the line, or the drop;
                              // its owner moves it on to when the line took it
  std::array<char, 4> command{};
  int drive = 0;
  int track = 0;
  int length = 0;
  int partialBytes = 0;  // for kPartialBlock
  Answer answer = Answer::kSilent;
  Silence silence = Silence::kNone;
  std::uint16_t status = 0;  // "WSTA" status, or the "STAT" mask
  // A "WRIT" refused because the drive is write-protected.
  bool writeProtected = false;
  // The line was lost before the answer went out (set by the line's owner).
  bool unsent = false;
};

// What the server tells its owner.
class ServerEvents {
 public:
  virtual ~ServerEvents() = default;
  // Drive activity; drive may be any number 0 to 255, headLoad 0 is not loaded.
  virtual void UpdateIndicators(int drive, int headLoad, int track) = 0;
  // Every block served or dropped. Called synchronously; the default ignores it.
  virtual void Served(const Exchange&) {}
};

class CommandServer {
 public:
  CommandServer(DriveTable& drives, LineOutput& line, ServerEvents& events)
      : drives_(drives), line_(line), events_(events) {}

  // Bytes taken from the line now. Blocks are answered as soon as their
  // tenth byte is in, in order; bytes after a "WRIT" go-ahead fill its frame.
  // No deadline ends here: what waited in the line arrived in time, however
  // late the caller got to it.
  void Received(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // A read found no byte waiting at now: a partial block is dropped once
  // kQuietDrop has passed since its last byte was taken, an awaited frame
  // gets "WSTA" 2 once its deadline has come. Call it only after taking what
  // waits, or a stall of the caller would misframe the line.
  void TimePassed(Clock::time_point now);
  // When TimePassed next has something to do; nothing while idle.
  [[nodiscard]] std::optional<Clock::time_point> NextDeadline() const;

  // The line is gone (the port closed or lost): a frame awaited from it can
  // never come, so it ends now with "WSTA" 2, which goes wherever the line
  // output sends it, and the next line's bytes start new blocks.
  void LineClosed(Clock::time_point now);
  // A line was opened at now: its counters start from nothing.
  void LineOpened(Clock::time_point now);
  // What the line has carried since it was opened; kept after it closes.
  [[nodiscard]] const LineCounters& counters() const { return counters_; }

  // The image in drive d was unloaded or replaced: a frame awaited for it is
  // not written to whatever the drive holds by the time it completes.
  void DriveChanged(int d);

  // True while a block is partly in or a frame is awaited.
  [[nodiscard]] bool Busy() const { return awaitingFrame_ || rxCount_ > 0; }
  [[nodiscard]] bool AwaitingFrame() const { return awaitingFrame_; }
  // The drive whose frame is awaited; meaningful while AwaitingFrame().
  [[nodiscard]] int AwaitedDrive() const { return frameExchange_.drive; }

 private:
  void TakeBlock(Clock::time_point now);
  void HandleRead(Exchange& x);
  void HandleWrit(Exchange& x, Clock::time_point now);
  void HandleStat(Exchange& x);
  void FinishFrame(Clock::time_point now, bool complete);
  void DropPartial(Clock::time_point now);
  void Send(std::span<const std::uint8_t> bytes) {
    counters_.bytesOut += bytes.size();
    line_.Send(bytes);
  }
  void Send(const CommandBlock& block) { Send(block.bytes); }
  void CountFrame(const Exchange& x, LinkStatus status);
  void NoteWriteFailure(int drive, bool nameImage, std::string_view reason);

  DriveTable& drives_;
  LineOutput& line_;
  ServerEvents& events_;

  CommandBlock rxBlock_;
  int rxCount_ = 0;
  Clock::time_point blockBegan_{};
  Clock::time_point lastByte_{};

  bool awaitingFrame_ = false;
  bool frameDriveChanged_ = false;
  std::size_t frameCount_ = 0;
  std::size_t frameLength_ = 0;
  Clock::time_point frameDeadline_{};
  Exchange frameExchange_{};

  std::array<std::uint8_t, kTrackBufferSize> trackBuffer_{};
  LineCounters counters_;
};

}  // namespace dorvane
