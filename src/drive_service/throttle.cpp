/*
 * Paces a view in a two-step cycle: Changed hands out one delay and then answers nothing until
 * Shown records the showing and lets the next change start again.
 */
#include "drive_service/throttle.h"

namespace dorvane {

std::optional<std::chrono::milliseconds> Throttle::Changed(Clock::time_point now) {
  if (due_) return std::nullopt;
  due_ = true;
  if (!lastShown_) return std::chrono::milliseconds(0);
  const Clock::duration since = now - *lastShown_;
  if (since >= interval_) return std::chrono::milliseconds(0);
  // Rounded up: never sooner than the interval.
  return std::chrono::ceil<std::chrono::milliseconds>(interval_ - since);
}

void Throttle::Shown(Clock::time_point now) {
  lastShown_ = now;
  due_ = false;
}

}  // namespace dorvane
