/*
 * Turns a line report into hints by passing its counters, time open and baud rate to Diagnose,
 * with the rates taken from kBaudTable.
 */
#include "serving/line_report.h"

#include <array>

#include "serial_port/qt_serial_port.h"

namespace dorvane {

std::vector<LineHint> LineHints(const LineReport& report) {
  if (!report.portOpen) return {};
  std::array<int, kBaudTable.size()> rates{};
  for (std::size_t i = 0; i < rates.size(); ++i) rates[i] = kBaudTable[i].rate;
  return Diagnose(report.counters, report.sinceOpen, report.baudRate, rates);
}

}  // namespace dorvane
