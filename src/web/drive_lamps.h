// The lamps and tracks as the page shows them: the drive indicators of the
// window's panels (drive_service/drive_indicators), over every drive of the
// table rather than the window's four, fed with the session's drives.
#pragma once

#include "drive_service/drive_indicators.h"
#include "serving/serving_thread.h"

namespace dorvane::web {

class DriveLamps : public DriveIndicators {
 public:
  DriveLamps();

  using DriveIndicators::Apply;
  // One request, with the drives as the session last reported them.
  void Apply(const DriveActivity& activity, const DriveView& drives);
};

}  // namespace dorvane::web
