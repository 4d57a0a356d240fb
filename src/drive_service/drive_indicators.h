// The drive lamps and track displays of a view, kept from the board's
// requests as they come: the window's four panels and the web page's sixteen
// drives show the same rule from one model.
//
// Every request is taken, in the order served, however rarely the view
// repaints; what the view shows is the state after the latest, so a view that
// shows it now and then ends as if it had shown every request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "drive_service/drive_table.h"

namespace dorvane {

// What a view shows of one request.
struct DriveActivity {
  int drive = 0;  // 0 to 255, as the board names it
  bool headLoaded = false;
  int track = 0;
};

class DriveIndicators {
 public:
  // A view of drives 0 to shownDrives - 1 (1 to kDriveSlots).
  explicit DriveIndicators(int shownDrives);

  // One request. loadedDrives has bit d set while drive d holds an image.
  // A request for a shown drive that holds an image lights that drive's Disk
  // Enable lamp, and its Head Load lamp when the request had the head loaded,
  // and becomes its track; any other request turns every lamp off and changes
  // no track.
  void Apply(const DriveActivity& request, std::uint16_t loadedDrives);
  // The drive's image was unloaded (or replaced): its lamps go out and its
  // track is forgotten. Other drives' lamps stay as they are.
  void Unloaded(int drive);

  [[nodiscard]] int shownDrives() const { return shownDrives_; }
  // The drive whose lamps are lit, if any.
  [[nodiscard]] std::optional<int> litDrive() const { return lit_; }
  [[nodiscard]] bool enable(int drive) const { return lit_ == drive; }
  [[nodiscard]] bool head(int drive) const { return enable(drive) && headLoaded_; }
  // The drive's latest track since its image was loaded; nothing before its
  // first request that lit it, and for a drive the view does not show.
  [[nodiscard]] std::optional<int> track(int drive) const;

 private:
  [[nodiscard]] bool Shown(int drive) const { return drive >= 0 && drive < shownDrives_; }

  int shownDrives_;
  std::optional<int> lit_;
  bool headLoaded_ = false;
  std::array<std::optional<int>, kDriveSlots> track_{};
};

}  // namespace dorvane
