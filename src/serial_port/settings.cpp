#include "serial_port/settings.h"

#include <QSettings>
#include <QVariant>
#include <limits>

namespace dorvane {

namespace {

const QString kComName = QStringLiteral("ComName");
const QString kBaudIndex = QStringLiteral("BaudIndex");
const QString kFormTop = QStringLiteral("FormTop");
const QString kFormLeft = QStringLiteral("FormLeft");

QSettings OpenStore() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarnby"),
                   QStringLiteral("Dorvane_Server"));
}

// The stored text, cut at its first NUL; nothing when the value is missing or
// is not text (a value entered by hand as a number, say).
std::optional<QString> StoredText(const QSettings& store, const QString& key) {
  const QVariant value = store.value(key);
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  QString text = value.toString();
  const qsizetype nul = text.indexOf(QChar(u'\0'));
  if (nul >= 0) text.truncate(nul);
  return text;
}

int StoredInteger(const QSettings& store, const QString& key, int fallback) {
  const std::optional<QString> text = StoredText(store, key);
  if (!text) return fallback;
  return ParseStoredInteger(*text).value_or(fallback);
}

int DigitValue(QChar c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') v = c.unicode() - u'0';
  else if (c >= u'a' && c <= u'f') v = c.unicode() - u'a' + 10;
  else if (c >= u'A' && c <= u'F') v = c.unicode() - u'A' + 10;
  return v < base ? v : -1;
}

}  // namespace

std::optional<int> ParseStoredInteger(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int base = 10;
  if (i < text.size() && text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return std::nullopt;
  constexpr long long kLimit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
  long long magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * base + digit;
    if (magnitude > kLimit) return std::nullopt;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
    return std::nullopt;
  return static_cast<int>(value);
}

StoredSettings LoadSettings() {
  const QSettings store = OpenStore();
  StoredSettings s;
  if (const auto name = StoredText(store, kComName)) s.comName = *name;
  s.baudIndex = StoredInteger(store, kBaudIndex, s.baudIndex);
  s.formTop = StoredInteger(store, kFormTop, s.formTop);
  s.formLeft = StoredInteger(store, kFormLeft, s.formLeft);
  return s;
}

std::optional<QString> SaveSettings(const QString& comName, std::optional<int> baudIndex,
                                    int formTop, int formLeft) {
  QSettings store = OpenStore();
  if (!store.isWritable())
    return QStringLiteral("Cannot write the settings to %1").arg(store.fileName());
  if (!comName.isEmpty()) store.setValue(kComName, comName);
  if (baudIndex) store.setValue(kBaudIndex, QString::number(*baudIndex));
  store.setValue(kFormTop, QString::number(formTop));
  store.setValue(kFormLeft, QString::number(formLeft));
  store.sync();
  if (store.status() != QSettings::NoError)
    return QStringLiteral("Cannot write the settings to %1").arg(store.fileName());
  return std::nullopt;
}

}  // namespace dorvane
