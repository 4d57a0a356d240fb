/*
 * Feeds drive activity to the indicators with a mask of loaded drives.
 */
#include "web/drive_lamps.h"

namespace dorvane::web {

DriveLamps::DriveLamps() : DriveIndicators(kDriveSlots) {}

void DriveLamps::Apply(const DriveActivity& activity, const DriveView& drives) {
  Apply(activity, drives.LoadedDriveMask());
}

}  // namespace dorvane::web
