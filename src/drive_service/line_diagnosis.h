// The line's health in plain words: hints worked out from the counters and
// the time since the port opened, each naming what to check. Pure, so the
// same counters give the same hints in every view.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "drive_service/line_counters.h"

namespace dorvane {

// A board that is on asks within this long of the port opening.
inline constexpr std::chrono::seconds kSilenceHintAfter{5};

struct LineHint {
  enum class Kind { kSilent, kBaudRate, kLosesBytes, kWritesFail };
  Kind kind;
  std::string text;
};

// Hints for an open line, worst first; none while all is well. rates are
// the rates this program offers, named in the baud-rate hint.
[[nodiscard]] std::vector<LineHint> Diagnose(const LineCounters& counters, Clock::duration sinceOpen,
                                             int baudRate, std::span<const int> rates);

}  // namespace dorvane
