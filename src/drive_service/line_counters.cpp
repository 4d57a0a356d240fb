/*
 * Words the totals as a single English sentence for a log, printing counts and bytes alike as
 * plain decimal digits and leaving out the per-drive counters, the times and the last write
 * failure.
 */
#include "drive_service/line_counters.h"

namespace dorvane {

std::string LineSummary(const LineCounters& c) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "line: " + n(c.readBlocks) + " READ, " + n(c.writBlocks) + " WRIT, " + n(c.statBlocks) +
         " STAT; " + n(c.badSums) + " bad sums, " + n(c.unknownCommands) + " unknown, " +
         n(c.partialBlocks) + " partial dropped; " + n(c.badFrames) + " frames bad (WSTA 2), " +
         n(c.failedWrites) + " writes failed (WSTA 3), " + n(c.refusedWrites) +
         " writes refused (WRIT 1); " + n(c.bytesIn) + " bytes in, " + n(c.bytesOut) + " out";
}

}  // namespace dorvane
