/*
 * Judges a line by four independent tests on its counters, from silence to failed writes, and adds
 * a hint for those that hold. The tests run in a fixed order, so their order in the code is the
 * order of the result, and one call can return several hints.
 */
#include "drive_service/line_diagnosis.h"

#include <algorithm>
#include <vector>

namespace dorvane {

namespace {

// Fewer bad blocks than this are noise, such as a board powering up.
constexpr std::uint64_t kGarbledEnough = 3;
// Frames late or damaged this often, and at least twice, are no accident.
constexpr std::uint64_t kBadFramesEnough = 2;
constexpr std::uint64_t kBadFramesOneIn = 10;

// Sorts a copy, since the span is read-only: 38400, 9600, 19200 come out as "9600, 19200 and
// 38400", and a single rate stands alone.
std::string RateList(std::span<const int> rates) {
  std::vector<int> sorted(rates.begin(), rates.end());
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) list += i + 1 == sorted.size() ? " and " : ", ";
    list += std::to_string(sorted[i]);
  }
  return list;
}

std::string WriteFailureText(const WriteFailure& f) {
  std::string text = "a write to ";
  if (!f.image.empty()) text += std::string(f.image.view()) + " in ";
  text += "drive " + std::to_string(f.drive) + " failed: " + std::string(f.reason.view());
  text += "; check the image file and the disk that holds it";
  return text;
}

}  // namespace

std::vector<LineHint> Diagnose(const LineCounters& c, Clock::duration sinceOpen, int baudRate,
                               std::span<const int> rates) {
  std::vector<LineHint> hints;
  if (c.bytesIn == 0 && sinceOpen >= kSilenceHintAfter)
    hints.push_back({LineHint::Kind::kSilent,
                     "no block from the board since the port opened: check the cable, the port and "
                     "that the board is on"});
  // At least three garbled blocks, and more of them than good ones: 3 against 3 gives no hint, 4
  // against 3 does.
  if (c.garbledBlocks() >= kGarbledEnough && c.garbledBlocks() > c.goodBlocks())
    hints.push_back({LineHint::Kind::kBaudRate,
                     "the board may be running at another baud rate than " + std::to_string(baudRate) +
                         "; the rates offered here are " + RateList(rates)});
  const std::uint64_t framesAwaited = c.badFrames + c.failedWrites + [&] {
    std::uint64_t written = 0;
    for (const DriveCounters& d : c.drives) written += d.writes;
    return written;
  }();
  // Multiplying avoids rounding: 2 bad frames with 18 written give 20 >= 20 and a hint, with 19
  // written 20 < 21 and none.
  if (c.badFrames >= kBadFramesEnough && c.badFrames * kBadFramesOneIn >= framesAwaited)
    hints.push_back({LineHint::Kind::kLosesBytes,
                     "the line loses bytes during long transfers: try a lower rate, or check the "
                     "adapter's flow-control lines"});
  if (c.failedWrites > 0 && c.lastWriteFailure)
    hints.push_back({LineHint::Kind::kWritesFail, WriteFailureText(*c.lastWriteFailure)});
  return hints;
}

}  // namespace dorvane
