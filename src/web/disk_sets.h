// Disk sets: the drives saved under a name (each drive's image and its
// user's protection, empty drives as empty), to be loaded again all at once.
// The web server keeps them and tells its owner after each change; where
// they are stored is the owner's (dorvane-serve's state file).
#pragma once

#include <QString>
#include <map>

#include "drive_service/drive_table.h"
#include "drive_service/outcome.h"

namespace dorvane::web {

// Enough for every setup a user switches between, few enough that the page's
// list and the state file stay small.
inline constexpr int kMaxSets = 32;
inline constexpr int kMaxSetNameLength = 64;  // characters

using DiskSet = DriveTable::DriveLoads;
using DiskSets = std::map<QString, DiskSet>;

// Whether a name is a plain set name (as an image's, and at most
// kMaxSetNameLength characters); if not, why.
[[nodiscard]] Status CheckSetName(const QString& name);

}  // namespace dorvane::web
