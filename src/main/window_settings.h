// What the window remembers between runs: the port's two values
// (serial_port/settings) and the window's own position, in the program's one
// settings store, read at start-up and written together at close.
#pragma once

#include <QString>
#include <optional>

#include "serial_port/settings.h"

namespace dorvane {

struct WindowSettings {
  PortSettings port;
  int formTop = 200;   // "FormTop", always saved
  int formLeft = 200;  // "FormLeft", always saved
};

// Reads the store (see LoadSettingsStore); each missing value, or one stored
// as anything but text, takes its default.
[[nodiscard]] WindowSettings LoadWindowSettings();

// Writes the values in one save of the store (see SaveSettingsStore); the
// error text, or nothing on success.
[[nodiscard]] Status SaveWindowSettings(const WindowSettings& settings);

}  // namespace dorvane
