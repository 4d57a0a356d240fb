// "At most every interval, then the latest": a view told of every change
// shows at once when it has not shown for an interval, and otherwise once
// the interval since it last showed is over, showing then whatever is latest.
// Told the time by its caller, so it is tested with a fake clock.
#pragma once

#include <chrono>
#include <optional>

namespace dorvane {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(std::chrono::milliseconds interval) : interval_(interval) {}

  // Something changed at now. The delay from now after which the view is to
  // show; nothing when a showing is due already, which will show this change
  // too.
  [[nodiscard]] std::optional<std::chrono::milliseconds> Changed(Clock::time_point now);
  // The view has shown, at now, everything that changed so far.
  void Shown(Clock::time_point now);

  [[nodiscard]] std::chrono::milliseconds interval() const { return interval_; }

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> lastShown_;
  bool due_ = false;
};

}  // namespace dorvane
