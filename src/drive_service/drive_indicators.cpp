#include "drive_service/drive_indicators.h"

#include <algorithm>

namespace dorvane {

DriveIndicators::DriveIndicators(int shownDrives) : shownDrives_(std::clamp(shownDrives, 1, kDriveSlots)) {}

void DriveIndicators::Apply(const DriveActivity& request, std::uint16_t loadedDrives) {
  // The range test comes first: the drive table folds drive numbers into its
  // 16 slots, so drive 17 must not pass for drive 1.
  const int d = request.drive;
  if (!Shown(d) || (loadedDrives & (1u << d)) == 0) {
    lit_.reset();
    return;
  }
  lit_ = d;
  headLoaded_ = request.headLoaded;
  track_[static_cast<std::size_t>(d)] = request.track;
}

void DriveIndicators::Unloaded(int drive) {
  if (!Shown(drive)) return;
  if (lit_ == drive) lit_.reset();
  track_[static_cast<std::size_t>(drive)].reset();
}

std::optional<int> DriveIndicators::track(int drive) const {
  if (!Shown(drive)) return std::nullopt;
  return track_[static_cast<std::size_t>(drive)];
}

}  // namespace dorvane
