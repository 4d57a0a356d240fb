// What the window remembers between runs: the port's two values
// (serial_port/settings), the window's own position and the panels' disks, in
// the program's one settings store, read at start-up and written together at
// close.
#pragma once

#include <QString>
#include <array>
#include <optional>

#include "serial_port/settings.h"

namespace dorvane {

// A panel's disk as remembered: its image's path as loaded, empty for none,
// and whether its user write-protected it.
struct PanelDisk {
  QString image;         // "DiskImage0" ... "DiskImage3", always saved
  bool protect = false;  // "DiskProtected0" ... "DiskProtected3", "1" or "0", always saved
  friend bool operator==(const PanelDisk&, const PanelDisk&) = default;
};

struct WindowSettings {
  PortSettings port;
  int formTop = 200;   // "FormTop", always saved
  int formLeft = 200;  // "FormLeft", always saved
  // Keys of their own, which readers of the four above pass over.
  std::array<PanelDisk, 4> disks{};
};

// Reads the store (see LoadSettingsStore); each missing value, or one stored
// as anything but text, takes its default.
// problem, when given, gets why the stored settings were not used (see
// SettingsValues::Problem).
[[nodiscard]] WindowSettings LoadWindowSettings(std::optional<QString>* problem = nullptr);

// Writes the values in one save of the store (see SaveSettingsStore); the
// error text, or nothing on success.
[[nodiscard]] Status SaveWindowSettings(const WindowSettings& settings);

}  // namespace dorvane
