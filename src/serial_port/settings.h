// The four values remembered between runs, over QSettings in native format:
// organisation "Quarnby", application "Dorvane_Server" (the registry key
// HKEY_CURRENT_USER\Software\Quarnby\Dorvane_Server on Windows, the per-user
// config file elsewhere). Every value is stored as text.
#pragma once

#include <QString>
#include <optional>

namespace dorvane {

struct StoredSettings {
  QString comName = QStringLiteral("COM1");  // "ComName"
  int baudIndex = 0;                          // "BaudIndex"
  int formTop = 200;                          // "FormTop"
  int formLeft = 200;                         // "FormLeft"
};

// Reads a stored integer: optional spaces, optional sign, then decimal digits
// or hexadecimal digits after "$" or "0x"/"0X". Anything else, empty text
// included, or a value outside the signed 32-bit range: nothing.
[[nodiscard]] std::optional<int> ParseStoredInteger(const QString& text);

// Reads the values; each missing one, or one stored as anything but text,
// takes its default. Creates nothing.
[[nodiscard]] StoredSettings LoadSettings();

// Writes "ComName" when comName is not empty, "BaudIndex" when baudIndex has
// a value, and always "FormTop" and "FormLeft". Returns the error text when
// the values could not be stored, nothing on success.
[[nodiscard]] std::optional<QString> SaveSettings(const QString& comName,
                                                  std::optional<int> baudIndex, int formTop,
                                                  int formLeft);

}  // namespace dorvane
