// The four values remembered between runs, over QSettings in native format:
// organisation "Quarnby", application "Dorvane_Server" (the registry key
// HKEY_CURRENT_USER\Software\Quarnby\Dorvane_Server on Windows, the per-user
// config file elsewhere). Every value is stored as text.
#pragma once

#include <QString>
#include <optional>

#include "drive_service/outcome.h"

namespace dorvane {

// What LoadSettings hands to the window, and what SaveSettings writes.
struct StoredSettings {
  // "ComName"; saved only when not empty, so an earlier run's name stays.
  QString comName = QStringLiteral("COM1");
  // "BaudIndex"; saved only when it holds a value (the box has a selection).
  // Loading always gives one.
  std::optional<int> baudIndex = 0;
  int formTop = 200;   // "FormTop", always saved
  int formLeft = 200;  // "FormLeft", always saved
};

// Reads a stored integer: optional spaces, optional sign, then decimal digits
// or hexadecimal digits after "$" or "0x"/"0X". Anything else, empty text
// included, or a value outside the signed 32-bit range: nothing.
[[nodiscard]] std::optional<int> ParseStoredInteger(const QString& text);

// Reads the values; each missing one, or one stored as anything but text,
// takes its default. A settings file that cannot be parsed counts as no
// settings at all: it is moved aside, to its name with ".bad" added
// (replacing an older one), for the save at close to write a fresh file.
// Creates nothing.
[[nodiscard]] StoredSettings LoadSettings();

// Writes the values as StoredSettings says. A settings file that cannot be
// parsed (broken since the load) is kept as ".bad" too, and replaced by one
// holding only these values. When the values could not be stored, the
// failure's reason names the file and, where it can be found, why.
[[nodiscard]] Status SaveSettings(const StoredSettings& settings);

}  // namespace dorvane
