// The board's serial line over QSerialPort: opening for exclusive use with the
// line settings, the baud table, and finding the ports present.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>

#include "drive_service/outcome.h"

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
// The index of a rate in the table, or -1.
[[nodiscard]] int BaudIndexForRate(qint32 rate);

// The device behind a port name: "/dev/" + name on Linux and macOS
// ("ttyUSB0", "pts/3"), an absolute path as it stands ("/dev/serial/by-id/…"),
// the name itself on Windows ("COM3").
[[nodiscard]] QString DevicePath(const QString& portName);

// Names of the serial ports that the system reports and that can be opened
// at this moment, in natural order (ttyS2 before ttyS10). On Windows COM1 to
// COM32 are probed.
[[nodiscard]] QStringList GetAvailablePortNames();

// Why the port's device can never be a serial line, when it exists and is
// none: a regular file, a folder, a device that is no terminal (/dev/null).
// Nothing for a port that is absent, which may yet appear, or that cannot be
// looked at.
[[nodiscard]] std::optional<QString> NotASerialPort(const QString& portName);

// Received bytes that Qt may hold for a port before it stops reading the
// device: floods stay bounded, and the device's own buffer takes the rest.
inline constexpr qint64 kReadBufferBytes = 64 * 1024;

// Opens the port for exclusive use: 8 data bits, no parity, 1 stop bit, no
// flow control, DTR and RTS off, and the driver asked for low latency where
// the system allows it. The device is locked by what it is, not by the name
// it was given, so that a link to a device in use finds it in use. Any
// failure leaves nothing open; its reason is the port's own text, or that
// the port is in use or is no serial port.
[[nodiscard]] Result<std::unique_ptr<QSerialPort>> OpenSerialPort(const QString& portName,
                                                                  qint32 baudRate);

}  // namespace dorvane
