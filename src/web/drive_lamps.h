// What the page shows of the board's requests, kept as a drive panel keeps
// it: the lamps of the latest request only (Disk Enable, and Head Load when
// that request had the head loaded), and each drive's latest track until its
// image is unloaded. Requests are taken one by one as they come, so however
// few of them a client is sent, it ends as if it had seen them all.
#pragma once

#include <array>
#include <optional>

#include "drive_service/drive_table.h"
#include "serving/serving_thread.h"

namespace dorvane::web {

class DriveLamps {
 public:
  // A request for drive 0 to 15 while that drive holds an image lights it;
  // any other turns every lamp off, as on the window's panels.
  void Apply(const DriveActivity& activity, const DriveView& drives);
  // The drive was unloaded: its lamps go out and its track is forgotten.
  void Unloaded(int drive);

  [[nodiscard]] bool enable(int drive) const { return lit_ && *lit_ == drive; }
  [[nodiscard]] bool head(int drive) const { return enable(drive) && headLoaded_; }
  [[nodiscard]] std::optional<int> track(int drive) const {
    return track_[static_cast<std::size_t>(drive)];
  }

 private:
  std::optional<int> lit_;
  bool headLoaded_ = false;
  std::array<std::optional<int>, kDriveSlots> track_{};
};

}  // namespace dorvane::web
