// The board's end on a real serial port, over QSerialPort: 8 data bits, no
// parity, 1 stop bit, no flow control, at any rate the driver takes (custom
// rates such as 403200 and 76800 included on Linux).
#pragma once

#include <QSerialPort>
#include <QString>

#include "board_sim/board_line.h"
#include "drive_service/outcome.h"

namespace dorvane {

class SerialBoardLine : public BoardLine {
 public:
  SerialBoardLine() = default;

  // portName as the system names it ("ttyUSB0", "/dev/ttyUSB0", "COM3").
  [[nodiscard]] Status Open(const QString& portName, qint32 baudRate);

  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t ReadUntil(std::span<std::uint8_t> into, Clock::time_point deadline) override;

 private:
  [[nodiscard]] bool Usable() const;

  QSerialPort port_;
};

}  // namespace dorvane
