// The drives as dorvane-serve remembers them across restarts (--state FILE):
// which image each drive holds and whether its user protected it. A JSON
// object whose "drives" member lists the loaded drives, and whose "sets"
// member, when there are any, lists the disk sets saved from the web page,
// each a name and its drives listed the same way; readers ignore members
// they do not know.
//
// A save replaces the file whole or not at all: it writes a temporary file
// beside it, brings it to stable storage and renames it over the old one, so
// a power cut or a kill leaves the old state or the new, never a mix.
#pragma once

#include <QString>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "drive_service/drive_table.h"
#include "drive_service/outcome.h"
#include "web/disk_sets.h"

namespace dorvane {

struct RememberedDrive {
  QString image;           // the path it was loaded from
  bool protect = false;    // by its user; a file's own protection is found again at load
  friend bool operator==(const RememberedDrive&, const RememberedDrive&) = default;
};

// Empty drives hold nothing.
using DriveState = std::array<std::optional<RememberedDrive>, kDriveSlots>;

// The temporary file a save writes first: the state's path with ".tmp".
[[nodiscard]] QString DriveStateTemporary(const QString& path);

// The state as JSON, and back. A text that is not such a state fails with
// the reason; a drive named twice, or out of range, is no state.
[[nodiscard]] QByteArray DriveStateJson(const DriveState& state, const web::DiskSets& sets = {});
[[nodiscard]] Result<DriveState> ParseDriveState(const QByteArray& json);
// The sets of a state's JSON; none when it has no "sets" member. A set
// named badly or twice, or whose drives are no state, fails.
[[nodiscard]] Result<web::DiskSets> ParseDiskSets(const QByteArray& json);

struct DriveStateRead {
  DriveState state;
  web::DiskSets sets;
  // Set when the file could not be used: the line to log. The program goes
  // on without it; an unparsable file has been kept beside as ".bad".
  std::optional<QString> problem;
};
// A missing file is an empty state, and no problem.
[[nodiscard]] DriveStateRead ReadDriveState(const QString& path);

// Why what stands at path (links followed) can be no state file: a FIFO
// would hold the read for good, and a save would rename its file over a
// device. Nothing when it is a regular file or absent.
[[nodiscard]] std::optional<QString> NotAStateFile(const QString& path);

// Writes state to path atomically (see above); the reason on failure.
[[nodiscard]] Status SaveDriveState(const QString& path, const DriveState& state,
                                    const web::DiskSets& sets = {});

// Saves on a thread of its own, so that a slow card's sync holds up no event
// loop: the latest state posted is saved, states posted while a save runs
// are gathered into the next one. The destructor finishes what was posted.
class DriveStateSaver {
 public:
  // failed is called on the saver's thread with the reason of a failed save.
  DriveStateSaver(QString path, std::function<void(const QString&)> failed);
  ~DriveStateSaver();
  DriveStateSaver(const DriveStateSaver&) = delete;
  DriveStateSaver& operator=(const DriveStateSaver&) = delete;

  void Post(const DriveState& state, const web::DiskSets& sets = {});

 private:
  void Run();

  const QString path_;
  const std::function<void(const QString&)> failed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::pair<DriveState, web::DiskSets>> pending_;
  bool stop_ = false;
  std::thread thread_;  // last, so that it starts with everything above in place
};

}  // namespace dorvane
