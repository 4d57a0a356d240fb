#include "serial_port/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>
#include <QVariant>
#include <filesystem>
#include <limits>
#include <system_error>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

namespace dorvane {

namespace {

const QString kComName = QStringLiteral("ComName");
const QString kBaudIndex = QStringLiteral("BaudIndex");

// Far more than the four values take; a larger file is no settings file of
// ours, and is never read into memory.
constexpr qint64 kMaxSettingsBytes = 64 * 1024;

QSettings OpenStore() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarnby"),
                   QStringLiteral("Dorvane_Server"));
}

// The stored text, cut at its first NUL; nothing when the value is not text.
std::optional<QString> StoredText(const QVariant& value) {
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  QString text = value.toString();
  const qsizetype nul = text.indexOf(QChar(u'\0'));
  if (nul >= 0) text.truncate(nul);
  return text;
}

// Qt parses the file at the first look-up, and only then knows its status.
bool Unreadable(const QSettings& store) {
  (void)store.contains(kComName);
  return store.status() == QSettings::FormatError;
}

QString BadCopyName(const QString& file) { return file + QStringLiteral(".bad"); }

// Moves the unreadable file to its ".bad" name, replacing an older copy.
void SetAside(const QString& file) {
  std::error_code ec;
  std::filesystem::rename(std::filesystem::path(file.toStdU16String()),
                          std::filesystem::path(BadCopyName(file).toStdU16String()), ec);
}

// The per-user files that the store reads as it is made (its own and the
// organisation's), found without opening them: QSettings opens and reads
// them in its constructor, so a FIFO there would hold it for good and
// /dev/zero would fill memory. Empty where the store is no file.
QStringList StoreFiles() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  // Made under names that nobody uses, only for the folder Qt puts them in.
  const QSettings probe(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarnby.probe"),
                        QStringLiteral("Dorvane_Server.probe"));
  const QString base = QFileInfo(QFileInfo(probe.fileName()).absolutePath()).absolutePath();
  return {base + QStringLiteral("/Quarnby/Dorvane_Server.conf"), base + QStringLiteral("/Quarnby.conf")};
#else
  return {};
#endif
}

// Why the file, links followed, is no settings file to read or write
// through; empty when it is a regular file of a sane size, or absent. A
// folder is left to the save to report: Qt can neither read nor write it.
QString NotASettingsFile(const QString& file) {
#if defined(Q_OS_UNIX)
  struct stat st {};
  if (::stat(QFile::encodeName(file).constData(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return QStringLiteral("%1 is not a regular file").arg(file);
  if (st.st_size > kMaxSettingsBytes)
    return QStringLiteral("%1 is larger than %2 bytes").arg(file, QString::number(kMaxSettingsBytes));
#else
  Q_UNUSED(file);
#endif
  return {};
}

// Sets aside, as an unreadable file, whatever stands at the store's files
// and is no settings file, each told in moved when given. The reason for the
// first that could not be moved; empty when the store may be opened.
QString ClearStoreFiles(QStringList* moved = nullptr) {
  for (const QString& file : StoreFiles()) {
    const QString why = NotASettingsFile(file);
    if (why.isEmpty()) continue;
    // The entry itself moves: a link, a FIFO or a device is never opened.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(file.toStdU16String()),
                            std::filesystem::path((file + QStringLiteral(".bad")).toStdU16String()), ec);
    if (const QString still = NotASettingsFile(file); !still.isEmpty()) return still;
    if (moved) moved->append(QStringLiteral("%1; it was moved to %2").arg(why, BadCopyName(file)));
  }
  return {};
}

std::optional<QByteArray> FileBytes(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = f.read(kMaxSettingsBytes);
  if (f.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

// Keeps the bytes under the ".bad" name, replacing an older copy at once.
Status KeepBadCopy(const QString& file, const QByteArray& bytes) {
  QSaveFile copy(BadCopyName(file));
  if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size() || !copy.commit())
    return Status::Failure(copy.errorString());
  return {};
}

// QSettings says only that it could not write; this finds out why, for the
// user's sake. Empty when nothing shows.
QString WriteFailureReason(const QString& file) {
  const QFileInfo info(file);
  if (info.isDir()) return QStringLiteral("%1 is a folder").arg(file);
  const QString folder = info.absolutePath();
  QString existing = folder;
  while (!QFileInfo::exists(existing)) {
    const QString up = QFileInfo(existing).absolutePath();
    if (up == existing) break;
    existing = up;
  }
  if (QFileInfo::exists(existing) && !QFileInfo(existing).isDir())
    return QStringLiteral("%1 is not a folder").arg(existing);
  if (existing != folder) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), ec);
    if (ec) return QStringLiteral("cannot make the folder %1: %2")
                       .arg(folder, QString::fromLocal8Bit(ec.message()));
  }
  // Qt replaces the file through a new one beside it.
  QTemporaryFile probe(folder + QStringLiteral("/.Dorvane_Server.XXXXXX"));
  if (!probe.open())
    return QStringLiteral("cannot make a file in %1: %2").arg(folder, probe.errorString());
  probe.close();
  if (info.exists()) {
    QFile existingFile(file);
    if (!existingFile.open(QIODevice::WriteOnly | QIODevice::Append))
      return existingFile.errorString();
  }
  return {};
}

QString CannotWrite(const QString& file) {
  const QString reason = WriteFailureReason(file);
  return reason.isEmpty() ? QStringLiteral("Cannot write the settings to %1").arg(file)
                          : QStringLiteral("Cannot write the settings to %1: %2").arg(file, reason);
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

std::optional<QString> SettingsValues::Text(const QString& key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

int SettingsValues::Integer(const QString& key, int fallback) const {
  const std::optional<QString> text = Text(key);
  if (!text) return fallback;
  return ParseStoredInteger(*text).value_or(fallback);
}

SettingsValues LoadSettingsStore() {
  SettingsValues values;
  QStringList moved;
  if (const QString blocked = ClearStoreFiles(&moved); !blocked.isEmpty()) {
    values.SetProblem(blocked + QStringLiteral("; it is neither read nor written, and the defaults are used"));
    return values;
  }
  if (!moved.isEmpty()) {
    values.SetProblem(moved.join(QStringLiteral("; ")) + QStringLiteral(", and the defaults are used"));
    return values;
  }
  const QSettings store = OpenStore();
  if (Unreadable(store)) {
    // Nothing in it can be trusted. It goes out of the way now: Qt keeps its
    // parse of an unchanged file for the save, which would merge the new
    // values into what it made of the broken ones and report nothing.
    SetAside(store.fileName());
    values.SetProblem(QStringLiteral("%1 cannot be parsed; it was moved to %2, and the defaults are used")
                          .arg(store.fileName(), BadCopyName(store.fileName())));
    return values;
  }
  for (const QString& key : store.allKeys())
    if (const std::optional<QString> text = StoredText(store.value(key))) values.SetText(key, *text);
  return values;
}

namespace {

QSettings::Status Write(const SettingsValues& values) {
  QSettings store = OpenStore();
  if (!store.isWritable()) return QSettings::AccessError;
  for (const QString& key : values.Keys()) store.setValue(key, *values.Text(key));
  store.sync();
  return store.status();
}

}  // namespace

Status SaveSettingsStore(const SettingsValues& values) {
  // Never written through: a FIFO, a device, a link to one.
  if (const QString blocked = ClearStoreFiles(); !blocked.isEmpty())
    return Status::Failure(QStringLiteral("Cannot write the settings to %1: %2")
                               .arg(StoreFiles().value(0), blocked));
  const QString file = OpenStore().fileName();
  // Taken before Qt rewrites the file: whether it was readable shows only
  // once Qt has merged the new values into it.
  const std::optional<QByteArray> before = FileBytes(file);
  QSettings::Status status = Write(values);
  if (status == QSettings::FormatError) {
    // Broken since the load, or never loaded: the file now holds the new
    // values beside whatever Qt made of the broken ones, and the status
    // stays FormatError although the write went through. Keep the old
    // bytes, then start from an empty file.
    if (before) {
      if (const Status kept = KeepBadCopy(file, *before); !kept.ok())
        return Status::Failure(
            QStringLiteral("Cannot keep a copy of the unreadable settings file %1 as %1.bad: %2")
                .arg(file, QString::fromStdString(kept.error())));
    }
    QFile merged(file);
    if (!merged.remove())
      return Status::Failure(QStringLiteral("Cannot replace the unreadable settings file %1: %2")
                                 .arg(file, merged.errorString()));
    status = Write(values);
  }
  if (status != QSettings::NoError) return Status::Failure(CannotWrite(file));
  return {};
}

PortSettings ReadPortSettings(const SettingsValues& stored) {
  PortSettings port;
  if (const std::optional<QString> name = stored.Text(kComName)) port.comName = *name;
  port.baudIndex = stored.Integer(kBaudIndex, *port.baudIndex);
  return port;
}

void WritePortSettings(const PortSettings& port, SettingsValues& toStore) {
  if (!port.comName.isEmpty()) toStore.SetText(kComName, port.comName);
  if (port.baudIndex) toStore.SetInteger(kBaudIndex, *port.baudIndex);
}

}  // namespace dorvane
