#include "web/drive_lamps.h"

namespace dorvane::web {

void DriveLamps::Apply(const DriveActivity& activity, const DriveView& drives) {
  // The range test comes first: the drive table folds drive numbers into its
  // 16 slots.
  const int d = activity.drive;
  if (d < 0 || d >= kDriveSlots || !drives.DriveLoaded(d)) {
    lit_.reset();
    return;
  }
  lit_ = d;
  headLoaded_ = activity.headLoaded;
  track_[static_cast<std::size_t>(d)] = activity.track;
}

void DriveLamps::Unloaded(int drive) {
  if (lit_ && *lit_ == drive) lit_.reset();
  track_[static_cast<std::size_t>(drive)].reset();
}

}  // namespace dorvane::web
