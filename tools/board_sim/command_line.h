// What the simulator's command line, and each line of a script, asks for:
// checked in full before anything goes on the line.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "board_sim/scenarios.h"
#include "drive_service/outcome.h"

namespace dorvane {

struct ScenarioRequest {
  QString name;  // "stat", "read", "write" or "raw"
  int drive = 0;
  int head = 0;                                        // stat
  int track = 0;                                       // stat
  TrackRange tracks;                                   // read, write
  std::size_t length = 0;                              // read, write
  std::optional<std::vector<std::uint8_t>> reference;  // read
  std::uint32_t seed = 1;                              // write
  int repeat = 1;
  std::chrono::milliseconds timeout{1000};
  std::vector<std::vector<std::uint8_t>> raw;  // raw

  [[nodiscard]] bool onTracks() const { return name == "read" || name == "write"; }
};

struct LineRequest {
  QString port;  // empty with pty
  bool pty = false;
  int baud = 460800;
  // Before the first scenario, for an answer; with waitLoaded, before each
  // read or write, for its drive to hold an image.
  int waitSeconds = 0;
  bool waitLoaded = false;
  // Empty: the one scenario of the command line. "-": the standard input.
  QString script;
};

struct CommandLine {
  bool help = false;  // then only helpText counts
  QString helpText;
  LineRequest line;
  std::optional<ScenarioRequest> scenario;  // nothing with a script
};

// The program's arguments, the program's name first; fails, saying why,
// when they cannot be run.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const QStringList& arguments);

// True for the lines a script skips: blank ones and those starting with '#'.
[[nodiscard]] bool SkippedScriptLine(const QString& line);

// One scenario as a script line gives it: the words of the command line
// without the line's options. Fails, saying why, when it cannot run.
[[nodiscard]] Result<ScenarioRequest> ParseScriptLine(const QString& line);

}  // namespace dorvane
