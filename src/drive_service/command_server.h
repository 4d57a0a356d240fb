// Assembles command blocks from the line on each 10 ms tick and answers
// "READ", "WRIT" and "STAT" from the drive table.
#pragma once

#include <array>
#include <cstdint>

#include "drive_service/command_link.h"
#include "drive_service/drive_table.h"
#include "drive_service/serial_link.h"

namespace dorvane {

// What the server needs of the window.
class ServerDisplay {
 public:
  virtual ~ServerDisplay() = default;
  // Shows drive activity; drive may be any number 0 to 255.
  virtual void UpdateIndicators(int drive, int headLoad, int track) = 0;
  // If a port failure is pending, clears it and reports it to the user.
  virtual void ReportPendingPortError() = 0;
};

class CommandServer {
 public:
  CommandServer(DriveTable& drives, SerialLink& link, ServerDisplay& display)
      : drives_(drives), link_(link), display_(display) {}

  // One tick: report a pending port failure, collect without waiting the
  // bytes that complete the current block, and answer it once it is whole.
  // At most one block per tick; nothing is allocated.
  void Tick();

  CommandBlock rxBlock;
  int rxCount = 0;
  std::array<std::uint8_t, kTrackBufferSize> trackBuffer{};

 private:
  void HandleRead();
  void HandleWrit();
  void HandleStat();
  void Send(const CommandBlock& block);

  DriveTable& drives_;
  SerialLink& link_;
  ServerDisplay& display_;
};

}  // namespace dorvane
