// What a run of exchanges came to: counts, the problems one by one, round-trip
// times, and the exit code that sums it up.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board_sim/board_client.h"

namespace dorvane {

// Exit codes; the first two add up, and in a script all three do.
inline constexpr int kExitGood = 0;
inline constexpr int kExitMismatch = 1;   // data, a sum or a status not as expected
inline constexpr int kExitTimeout = 2;    // an answer that did not come in time
inline constexpr int kExitCannotRun = 4;  // bad arguments, a port or file that cannot be
                                          // opened, no answer at all before the scenario,
                                          // or a read's or write's drive holding no image

struct RoundTripSpread {
  std::chrono::microseconds min, p50, p99, max;
};

// Nearest-rank percentiles; nothing for no samples.
[[nodiscard]] std::optional<RoundTripSpread> Spread(std::vector<std::chrono::microseconds> samples);

class Report {
 public:
  // Counts one exchange under its kind ("READ", "WRIT", "STAT"); an answered
  // one adds its round trip, a failed one a time-out or a mismatch with what
  // as its note.
  void Add(std::string_view kind, const BoardExchange& exchange, const std::string& what);
  // A full answer whose contents were wrong.
  void AddMismatch(std::string note);
  void AddNote(std::string note) { lines_.push_back(std::move(note)); }
  void AddData(std::size_t bytes) { dataBytes_ += bytes; }
  void SetElapsed(std::chrono::microseconds elapsed) { elapsed_ = elapsed; }

  [[nodiscard]] int exchanges() const { return exchanges_; }
  [[nodiscard]] int mismatches() const { return mismatches_; }
  [[nodiscard]] int timeouts() const { return timeouts_; }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] std::optional<RoundTripSpread> RoundTrips(const std::string& kind) const;

  [[nodiscard]] int ExitCode() const;
  // The notes, then the counts, the round trips of each kind and the verdict.
  [[nodiscard]] std::string Text() const;

 private:
  int exchanges_ = 0;
  int mismatches_ = 0;
  int timeouts_ = 0;
  std::size_t dataBytes_ = 0;
  std::chrono::microseconds elapsed_{};
  std::vector<std::string> lines_;
  std::map<std::string, std::vector<std::chrono::microseconds>, std::less<>> roundTrips_;
};

}  // namespace dorvane
