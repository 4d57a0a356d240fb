// The program's settings store, over QSettings in native format:
// organisation "Quarnby", application "Dorvane_Server" (the registry key
// HKEY_CURRENT_USER\Software\Quarnby\Dorvane_Server on Windows, the per-user
// config file elsewhere). Every value is stored as text. The store is read
// once at start-up and written once at close, with the port's two values
// kept here and the window's position kept by the window
// (main/window_settings).
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "drive_service/outcome.h"

namespace dorvane {

// Reads a stored integer: optional spaces, optional sign, then decimal digits
// or hexadecimal digits after "$" or "0x"/"0X". Anything else, empty text
// included, or a value outside the signed 32-bit range: nothing.
[[nodiscard]] std::optional<int> ParseStoredInteger(const QString& text);

// Values of the store by key, as text: what a load found, or what a save
// is to write.
class SettingsValues {
 public:
  // The stored text, cut at its first NUL; nothing when the value is
  // missing or is not text (a value entered by hand as a number, say).
  [[nodiscard]] std::optional<QString> Text(const QString& key) const;
  // The stored text read by ParseStoredInteger; fallback when that gives
  // nothing.
  [[nodiscard]] int Integer(const QString& key, int fallback) const;

  [[nodiscard]] QStringList Keys() const { return values_.keys(); }

  void SetText(const QString& key, const QString& text) { values_.insert(key, text); }
  void SetInteger(const QString& key, int value) { SetText(key, QString::number(value)); }

  // Why the stored settings could not be used, for the user to hear once;
  // nothing when they could.
  [[nodiscard]] const std::optional<QString>& Problem() const { return problem_; }
  void SetProblem(QString why) { problem_ = std::move(why); }

 private:
  QMap<QString, QString> values_;
  std::optional<QString> problem_;
};

// Reads the store, with the reason when it could not be used (Problem). A
// settings file that cannot be parsed counts as no settings at all: it is moved aside, to its name with ".bad" added
// (replacing an older one), for the save at close to write a fresh file.
// So does one that is no regular file (a FIFO, a folder, a link to a
// device) or is larger than any settings file, which is never opened.
// Creates nothing.
[[nodiscard]] SettingsValues LoadSettingsStore();

// Writes the values, leaving the store's other keys as they are. A settings
// file that cannot be parsed (broken since the load) is kept as ".bad" too,
// and replaced by one holding only these values. Returns the error text,
// naming the file and, where it can be found, the reason, when the values
// could not be stored; so is a file in the way that is no regular file and
// cannot be moved aside, which is never written through.
[[nodiscard]] Status SaveSettingsStore(const SettingsValues& values);

// The port's two remembered values.
struct PortSettings {
  // "ComName"; saved only when not empty, so an earlier run's name stays.
  QString comName = QStringLiteral("COM1");
  // "BaudIndex"; saved only when it holds a value (the box has a selection).
  // Loading always gives one.
  std::optional<int> baudIndex = 0;
};

// Each value missing, or stored as anything but text, takes its default.
[[nodiscard]] PortSettings ReadPortSettings(const SettingsValues& stored);
// Adds the values that are to be saved.
void WritePortSettings(const PortSettings& port, SettingsValues& toStore);

}  // namespace dorvane
