/*
 * Sorts finished exchanges into good ones, time-outs and mismatches, and turns the totals into a
 * text and an exit code. Add does the sorting and keeps round trips by kind; contents that turn
 * out wrong after a good exchange come in through AddMismatch. Text and ExitCode only read what
 * has gathered, so they can be called at any point of a run.
 */
#include "board_sim/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dorvane {

namespace {

std::string Milliseconds(std::chrono::microseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(t.count()) / 1000.0);
  return text;
}

}  // namespace

std::optional<RoundTripSpread> Spread(std::vector<std::chrono::microseconds> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double p) {
    const auto n = static_cast<double>(samples.size());
    // Ranks count from 1 and indexes from 0. With 10 samples, p50 has rank 5 and index 4, and p99
    // has rank ceil(9.9) = 10 and index 9, the largest sample.
    const auto at = static_cast<std::size_t>(std::max(1.0, std::ceil(p * n))) - 1;
    return samples[std::min(at, samples.size() - 1)];
  };
  return RoundTripSpread{samples.front(), rank(0.50), rank(0.99), samples.back()};
}

void Report::Add(std::string_view kind, const BoardExchange& exchange, const std::string& what) {
  ++exchanges_;
  // Creates the kind's entry even when the exchange failed, so a kind can stand in the map without
  // samples.
  auto& samples = roundTrips_.try_emplace(std::string(kind)).first->second;
  if (exchange.ok()) samples.push_back(exchange.roundTrip);
  switch (exchange.outcome) {
    case Outcome::kOk:
      return;
    case Outcome::kTimeout:
      ++timeouts_;
      lines_.push_back(what + ": time-out (" + std::to_string(exchange.received) + " of " +
                       std::to_string(exchange.expected) + " bytes came)");
      return;
    case Outcome::kLineFailed:
      // A failed line counts with the time-outs, since no answer came, and so leads to exit code
      // 2.
      ++timeouts_;
      lines_.push_back(what + ": the line failed");
      return;
    case Outcome::kRefused:
    case Outcome::kWriteFailed:
      ++mismatches_;
      lines_.push_back(what + ": " + std::string(OutcomeName(exchange.outcome)) + ", status " +
                       std::to_string(exchange.value));
      return;
    case Outcome::kBadSum:
    case Outcome::kBadReply:
      ++mismatches_;
      lines_.push_back(what + ": " + std::string(OutcomeName(exchange.outcome)));
      return;
  }
}

void Report::AddMismatch(std::string note) {
  ++mismatches_;
  lines_.push_back(std::move(note));
}

std::optional<RoundTripSpread> Report::RoundTrips(const std::string& kind) const {
  const auto it = roundTrips_.find(kind);
  if (it == roundTrips_.end()) return std::nullopt;
  return Spread(it->second);
}

int Report::ExitCode() const {
  // The two bits are independent: mismatches and time-outs together give 1 | 2 = 3.
  return (mismatches_ > 0 ? kExitMismatch : 0) | (timeouts_ > 0 ? kExitTimeout : 0);
}

std::string Report::Text() const {
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  text += "exchanges " + std::to_string(exchanges_) + ", mismatches " +
          std::to_string(mismatches_) + ", time-outs " + std::to_string(timeouts_) + "\n";
  for (const auto& [kind, samples] : roundTrips_) {
    const auto spread = Spread(samples);
    // Every exchange of this kind failed, so there are no times to show; the failures are in the
    // notes above.
    if (!spread) continue;
    text += kind + " round trip ms (" + std::to_string(samples.size()) + "): min " +
            Milliseconds(spread->min) + "  p50 " + Milliseconds(spread->p50) + "  p99 " +
            Milliseconds(spread->p99) + "  max " + Milliseconds(spread->max) + "\n";
  }
  // Shown only when data moved and time was set, which also keeps the division from meeting a
  // zero. A kB is 1000 bytes here: 1000000 bytes in 2 s give 500.0 kB/s.
  if (dataBytes_ > 0 && elapsed_.count() > 0) {
    char line[96];
    const double seconds = static_cast<double>(elapsed_.count()) / 1e6;
    std::snprintf(line, sizeof line, "track data %zu bytes in %.2f s: %.1f kB/s\n", dataBytes_,
                  seconds, static_cast<double>(dataBytes_) / seconds / 1000.0);
    text += line;
  }
  const int code = ExitCode();
  text += code == kExitGood              ? "result: good\n"
          : code == kExitMismatch        ? "result: FAILED (mismatch)\n"
          : code == kExitTimeout         ? "result: FAILED (time-out)\n"
                                         : "result: FAILED (mismatch, time-out)\n";
  return text;
}

}  // namespace dorvane
