#include "main/window_settings.h"

namespace dorvane {

namespace {

const QString kFormTop = QStringLiteral("FormTop");
const QString kFormLeft = QStringLiteral("FormLeft");

}  // namespace

WindowSettings LoadWindowSettings() {
  const SettingsValues stored = LoadSettingsStore();
  WindowSettings s;
  s.port = ReadPortSettings(stored);
  s.formTop = stored.Integer(kFormTop, s.formTop);
  s.formLeft = stored.Integer(kFormLeft, s.formLeft);
  return s;
}

Status SaveWindowSettings(const WindowSettings& settings) {
  SettingsValues values;
  WritePortSettings(settings.port, values);
  values.SetInteger(kFormTop, settings.formTop);
  values.SetInteger(kFormLeft, settings.formLeft);
  return SaveSettingsStore(values);
}

}  // namespace dorvane
