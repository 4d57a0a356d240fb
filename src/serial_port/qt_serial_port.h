// The board's serial line over QSerialPort: opening for exclusive use with the
// line settings, the two time-out settings, and finding the ports present.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <memory>

#include "drive_service/serial_link.h"

class QSerialPort;

namespace dorvane {

struct BaudChoice {
  const char* text;  // as the baud-rate box shows it
  qint32 rate;
};

// In the order of the baud-rate box; not in order of speed.
inline constexpr std::array<BaudChoice, 8> kBaudTable{{
    {"403.2K", 403200},
    {"460.8K", 460800},
    {"230.4K", 230400},
    {"76.8K", 76800},
    {"57.6K", 57600},
    {"38.4K", 38400},
    {"19.2K", 19200},
    {"9.6K", 9600},
}};

// The rate for a selected index of the baud-rate box; 403200 for none (-1)
// or any index outside the table.
[[nodiscard]] qint32 BaudRateForIndex(int index);

// The device behind a port name: "/dev/" + name on Linux and macOS
// ("ttyUSB0", "pts/3"), the name itself on Windows ("COM3").
[[nodiscard]] QString DevicePath(const QString& portName);

// Names of the serial ports that the system reports and that can be opened
// at this moment, in natural order (ttyS2 before ttyS10). On Windows COM1 to
// COM32 are probed.
[[nodiscard]] QStringList GetAvailablePortNames();

class QtSerialPort : public SerialLink {
 public:
  QtSerialPort();
  ~QtSerialPort() override;
  QtSerialPort(const QtSerialPort&) = delete;
  QtSerialPort& operator=(const QtSerialPort&) = delete;

  // Opens the port for exclusive use: 8 data bits, no parity, 1 stop bit, no
  // flow control, DTR and RTS off, under pollTimeouts. Any failure leaves the
  // port closed and returns false.
  bool Open(const QString& portName, qint32 baudRate);
  void Close();
  [[nodiscard]] bool IsOpen() const;

  std::size_t Read(std::span<std::uint8_t> into) override;
  void Write(std::span<const std::uint8_t> bytes) override;
  void SetTimeouts(LinkTimeouts timeouts) override;

 private:
  std::unique_ptr<QSerialPort> port_;
  LinkTimeouts timeouts_ = LinkTimeouts::pollTimeouts;
};

}  // namespace dorvane
