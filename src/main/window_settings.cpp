/*
 * Turns the window's remembered values into entries of the settings store and back. Loading takes
 * everything from one read of the store, and saving fills a fresh set of values and hands it over
 * in one call. Both directions share the same keys for the position and the disks, so a renamed
 * key loses what earlier runs saved.
 */
#include "main/window_settings.h"

namespace dorvane {

namespace {

const QString kFormTop = QStringLiteral("FormTop");
const QString kFormLeft = QStringLiteral("FormLeft");

QString DiskImageKey(std::size_t panel) { return QStringLiteral("DiskImage%1").arg(panel); }
QString DiskProtectedKey(std::size_t panel) { return QStringLiteral("DiskProtected%1").arg(panel); }

}  // namespace

WindowSettings LoadWindowSettings(std::optional<QString>* problem) {
  const SettingsValues stored = LoadSettingsStore();
  WindowSettings s;
  if (problem) *problem = stored.Problem();
  s.port = ReadPortSettings(stored);
  // The fallback is the member's own initial value, so the default is kept only in the struct.
  s.formTop = stored.Integer(kFormTop, s.formTop);
  s.formLeft = stored.Integer(kFormLeft, s.formLeft);
  for (std::size_t panel = 0; panel < s.disks.size(); ++panel) {
    s.disks[panel].image = stored.Text(DiskImageKey(panel)).value_or(QString());
    s.disks[panel].protect = stored.Integer(DiskProtectedKey(panel), 0) != 0;
  }
  return s;
}

Status SaveWindowSettings(const WindowSettings& settings) {
  SettingsValues values;
  WritePortSettings(settings.port, values);
  values.SetInteger(kFormTop, settings.formTop);
  values.SetInteger(kFormLeft, settings.formLeft);
  // An empty panel is saved too, so that its last disk is not loaded again.
  for (std::size_t panel = 0; panel < settings.disks.size(); ++panel) {
    values.SetText(DiskImageKey(panel), settings.disks[panel].image);
    values.SetInteger(DiskProtectedKey(panel), settings.disks[panel].protect ? 1 : 0);
  }
  return SaveSettingsStore(values);
}

}  // namespace dorvane
