// What the system tells of the adapter behind a port: its USB identity and
// driver from QSerialPortInfo and, on Linux, sysfs, including an FTDI
// adapter's latency timer, which at its default of 16 ms slows every
// exchange with the board.
#pragma once

#include <QString>
#include <optional>

namespace dorvane {

struct AdapterInfo {
  QString description;   // the system's name for the port or adapter
  QString manufacturer;
  std::optional<quint16> vendorId;
  std::optional<quint16> productId;
  QString serialNumber;
  QString driver;        // the kernel driver, where the system names it
  std::optional<int> latencyTimerMs;  // FTDI adapters on Linux
  // When nothing is known of an adapter, why, in plain words ("... is a
  // pseudo-terminal: there is no adapter behind it").
  QString note;
};

// sysRoot is where sysfs is mounted; tests give a folder of their own.
[[nodiscard]] AdapterInfo DescribeAdapter(const QString& portName,
                                          const QString& sysRoot = QStringLiteral("/sys"));

// "FTDI FT232R USB UART (0403:6001, serial A50285BI, driver ftdi_sio, latency
// timer 1 ms)", or the note.
[[nodiscard]] QString AdapterText(const AdapterInfo& adapter);

}  // namespace dorvane
