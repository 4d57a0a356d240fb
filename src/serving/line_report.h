// The line as the serving thread counted it, read on request by a view, with
// the hints that follow from it.
#pragma once

#include <QString>
#include <vector>

#include "drive_service/line_counters.h"
#include "drive_service/line_diagnosis.h"

namespace dorvane {

struct LineReport {
  QString portName;
  qint32 baudRate = 0;
  bool portOpen = false;
  LineCounters counters;
  Clock::duration sinceOpen{};  // zero while the port is closed
};

// The hints for an open port, naming the rates of the baud-rate box; none
// while the port is closed.
[[nodiscard]] std::vector<LineHint> LineHints(const LineReport& report);

}  // namespace dorvane
