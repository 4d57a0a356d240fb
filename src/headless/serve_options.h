// What dorvane-serve is asked to do, from its command line and config file.
// Parsing opens nothing but the config file, so that bad input is refused
// before a port or an image is touched.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

#include "drive_service/drive_table.h"
#include "drive_service/outcome.h"
#include "web/access.h"

namespace dorvane {

// Exit codes of dorvane-serve.
inline constexpr int kExitStopped = 0;     // stopped by a signal, or --help, --version
inline constexpr int kExitImage = 1;       // an image could not be opened
inline constexpr int kExitUsage = 2;       // bad arguments or config file, or the web
                                           // server's token file or folder unusable

struct ServeOptions {
  QString port;          // a name below /dev ("ttyUSB0", "pts/3") or an absolute path
  qint32 baudRate = 0;   // one of the baud table's rates
  // An image path per drive, as given; empty for none.
  std::array<QString, kDriveSlots> drives;
  // Write protection asked for per drive (--protect N, protectN = yes|no);
  // unset leaves it to the remembered state.
  std::array<std::optional<bool>, kDriveSlots> protect;
  // Where the drives changed from the web page are remembered; absolute,
  // empty for nowhere.
  QString stateFile;
  bool trace = false;
  QString configFile;    // empty when none was given
  // The web page and its API: off unless listen is set.
  std::optional<web::ListenAddress> listen;
  QString tokenFile;     // absolute; empty for no token (loopback only)
  QString imagesDir;     // absolute; required with listen
};

// What the command line asks for when it can be run.
struct ServeRequest {
  enum class Action { kServe, kShowHelp, kShowVersion };
  Action action = Action::kServe;
  ServeOptions options;  // for kServe
  QString text;          // the help or version text, for stdout
};

// arguments as QCoreApplication::arguments() gives them, the program first.
// Reads the config file named by --config; options on the command line
// override its values. A refusal's reason is the one line that says what is
// wrong, "dorvane-serve: ...", for stderr; the program then exits with
// kExitUsage.
[[nodiscard]] Result<ServeRequest> ParseServeOptions(const QStringList& arguments);

}  // namespace dorvane
