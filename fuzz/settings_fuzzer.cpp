// libFuzzer target: the settings grammar. Arbitrary bytes as the settings
// file, loaded through the real store, and as text for the stored-integer
// reader. Beyond what the sanitizers catch: a file Qt cannot parse is set
// aside as it was and gives no settings; what is read is saved and read back
// the same; the integer reader agrees with a model of its rules.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "qt_fuzz_support.h"
#include "serial_port/settings.h"

namespace {

using dorvane::fuzz::Broken;

// The reader's rules, written apart from it: spaces, a sign, then decimal
// digits, or hexadecimal ones after "$", "0x" or "0X"; a 32-bit value.
std::optional<int> ModelInteger(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  int sign = 1;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) sign = text[i++] == u'-' ? -1 : 1;
  int base = 10;
  const QStringView rest = QStringView(text).mid(i);
  if (rest.startsWith(u'$')) {
    base = 16;
    i += 1;
  } else if (rest.startsWith(u"0x") || rest.startsWith(u"0X")) {
    base = 16;
    i += 2;
  }
  const QStringView digits = QStringView(text).mid(i);
  if (digits.isEmpty()) return std::nullopt;
  long double value = 0;
  for (const QChar c : digits) {
    int d;
    if (c >= u'0' && c <= u'9') d = c.unicode() - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c.unicode() - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c.unicode() - u'A' + 10;
    else return std::nullopt;
    value = value * base + d;
    if (value > 1e12L) return std::nullopt;
  }
  value *= sign;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

const QStringList kKeys{QStringLiteral("ComName"), QStringLiteral("BaudIndex"), QStringLiteral("FormTop"),
                        QStringLiteral("FormLeft")};

QString Folder() { return QString::fromStdString(dorvane::fuzz::WorkFolder().string()) + "/Quarnby"; }
QString File() { return Folder() + "/Dorvane_Server.conf"; }

void Clear() {
  QDir(Folder()).removeRecursively();
  QDir().mkpath(Folder());
}

QByteArray Contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void CheckInteger(const QString& text) {
  const std::optional<int> read = dorvane::ParseStoredInteger(text);
  if (read != ModelInteger(text)) Broken("stored integer read against the rules: " + text.toStdString());
  if (read && dorvane::ParseStoredInteger(QString::number(*read)) != read) Broken("an integer not read back");
}

void CheckStore(const QByteArray& bytes) {
  Clear();
  {
    QFile f(File());
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) Broken("cannot write the store");
  }
  const dorvane::SettingsValues loaded = dorvane::LoadSettingsStore();
  if (!QFile::exists(File())) {
    // Set aside: nothing read from it, and it is kept as it was.
    if (!loaded.Keys().isEmpty()) Broken("settings read from a file set aside");
    if (Contents(File() + ".bad") != bytes) Broken("the file set aside is not the file");
    return;
  }
  dorvane::SettingsValues ours;
  for (const QString& key : loaded.Keys()) {
    const std::optional<QString> text = loaded.Text(key);
    if (!text) Broken("a key without its text");
    if (text->contains(QChar(u'\0'))) Broken("a text not cut at its NUL");
    CheckInteger(*text);
    if (kKeys.contains(key)) ours.SetText(key, *text);
  }
  (void)dorvane::ReadPortSettings(loaded);

  // The program's own values, saved to a fresh store and read back.
  Clear();
  if (const dorvane::Status saved = dorvane::SaveSettingsStore(ours); !saved.ok())
    Broken("the values read could not be saved: " + saved.error());
  const dorvane::SettingsValues back = dorvane::LoadSettingsStore();
  if (back.Keys() != ours.Keys()) Broken("saved keys read back otherwise");
  for (const QString& key : ours.Keys())
    if (back.Text(key) != ours.Text(key)) Broken("saved text read back otherwise: " + key.toStdString());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(dorvane::fuzz::WorkFolder().string()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  CheckInteger(QString::fromUtf8(bytes));
  CheckStore(bytes);
  return 0;
}
