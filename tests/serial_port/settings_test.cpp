#include "serial_port/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorvane {
namespace {

TEST(ParseStoredInteger, ReadingRules) {
  const std::vector<std::pair<QString, std::optional<int>>> cases{
      {"3", 3},
      {"-12", -12},
      {"+7", 7},
      {"   42", 42},
      {"0x3", 3},
      {"0X1f", 31},
      {"$1F", 31},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"0x80000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"abc", std::nullopt},
      {"12 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"0xG", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseStoredInteger(text), expected) << text.toStdString();
}

// On Windows the settings live in the registry, which a test cannot point
// elsewhere; the reading rules above are the part that differs by nothing.
#ifndef Q_OS_WIN

// QSettings writes under a temporary folder instead of the user's own.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  }
  QString Folder() const { return dir.path() + "/Quarnby"; }
  QString File() const { return Folder() + "/Dorvane_Server.conf"; }
  static QByteArray Contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void WriteRaw(const QByteArray& contents) const {
    QDir().mkpath(dir.path() + "/Quarnby");
    QFile f(File());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(contents);
  }
  QTemporaryDir dir;
};

PortSettings LoadPort() { return ReadPortSettings(LoadSettingsStore()); }

Status SavePort(const PortSettings& port) {
  SettingsValues values;
  WritePortSettings(port, values);
  return SaveSettingsStore(values);
}

TEST_F(SettingsStore, FirstRunGivesDefaultsAndCreatesNothing) {
  const PortSettings s = LoadPort();
  EXPECT_EQ(s.comName, "COM1");
  EXPECT_EQ(s.baudIndex, 0);
  EXPECT_EQ(LoadSettingsStore().Keys(), QStringList());
  EXPECT_FALSE(QFile::exists(File()));
}

TEST_F(SettingsStore, SavedValuesReadBackAsText) {
  SettingsValues values;
  WritePortSettings({.comName = "ttyUSB0", .baudIndex = 3}, values);
  values.SetInteger("Other", -1200);
  ASSERT_TRUE(SaveSettingsStore(values).ok());
  const SettingsValues stored = LoadSettingsStore();
  const PortSettings s = ReadPortSettings(stored);
  EXPECT_EQ(s.comName, "ttyUSB0");
  EXPECT_EQ(s.baudIndex, 3);
  EXPECT_EQ(stored.Integer("Other", 0), -1200);

  QSettings raw(File(), QSettings::IniFormat);
  for (const char* key : {"BaudIndex", "Other"}) EXPECT_EQ(raw.value(key).typeId(), QMetaType::QString) << key;
  EXPECT_EQ(raw.value("BaudIndex").toString(), "3");
  EXPECT_EQ(raw.value("Other").toString(), "-1200");
}

// A save writes its own keys and leaves the others as they are.
TEST_F(SettingsStore, ConditionalValuesKeepWhatAnEarlierRunStored) {
  SettingsValues first;
  WritePortSettings({.comName = "ttyS1", .baudIndex = 5}, first);
  first.SetInteger("Other", 10);
  ASSERT_TRUE(SaveSettingsStore(first).ok());
  ASSERT_TRUE(SavePort({.comName = "", .baudIndex = std::nullopt}).ok());
  const SettingsValues stored = LoadSettingsStore();
  const PortSettings s = ReadPortSettings(stored);
  EXPECT_EQ(s.comName, "ttyS1");
  EXPECT_EQ(s.baudIndex, 5);
  EXPECT_EQ(stored.Integer("Other", 0), 10);
}

TEST_F(SettingsStore, StoredTextIsReadByTheRules) {
  WriteRaw(
      "[General]\n"
      "ComName=\n"
      "BaudIndex=0x3\n"
      "Letters=letters\n"
      "Dollar=$10\n"
      "WithNul=\"pts/3\\0junk\"\n");
  const SettingsValues stored = LoadSettingsStore();
  const PortSettings s = ReadPortSettings(stored);
  EXPECT_EQ(s.comName, "");  // empty is kept, not the default
  EXPECT_EQ(s.baudIndex, 3);
  EXPECT_EQ(stored.Integer("Letters", 200), 200);
  EXPECT_EQ(stored.Integer("Dollar", 200), 16);
  EXPECT_EQ(stored.Integer("Missing", 200), 200);
  EXPECT_EQ(stored.Text("WithNul"), "pts/3");
  EXPECT_EQ(stored.Text("Missing"), std::nullopt);

  WriteRaw("[General]\nBaudIndex=letters\n");
  EXPECT_EQ(LoadPort().baudIndex, 0);
}

TEST_F(SettingsStore, ValueOfAnotherTypeCountsAsMissing) {
  WriteRaw(
      "[General]\n"
      "ComName=ttyUSB0, ttyUSB1\n"
      "Rect=@Rect(1 2 3 4)\n"
      "BaudIndex=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
  const SettingsValues stored = LoadSettingsStore();
  const PortSettings s = ReadPortSettings(stored);
  EXPECT_EQ(s.comName, "COM1");
  EXPECT_EQ(stored.Text("Rect"), std::nullopt);
  EXPECT_EQ(stored.Integer("Rect", 200), 200);
  EXPECT_EQ(s.baudIndex, 0);
}

// Files Qt reports as FormatError: binary junk, an unclosed section line, a
// line without "=". Each counts as no settings and is kept as ".bad"; the
// save at close then writes a fresh file and reports nothing.
TEST_F(SettingsStore, UnreadableFileCountsAsNoSettingsAndIsKeptAsBad) {
  const QByteArray files[] = {
      QByteArray("\x01\x02\xff\xfe junk\x00\x10\x7f", 12),
      "[General\nComName=ttyUSB0\nBaudIndex=3\nStray=1\n",
      "[General]\nComName=pts/3\nnot a setting\n",
  };
  for (const QByteArray& junk : files) {
    SCOPED_TRACE(junk.toPercentEncoding().toStdString());
    WriteRaw(junk);
    {
      QFile older(File() + ".bad");  // to be replaced
      ASSERT_TRUE(older.open(QIODevice::WriteOnly));
      older.write("older copy");
    }
    {
      // On a copy: Qt keeps what it parsed of a file for later QSettings.
      QFile::remove(dir.path() + "/check.conf");
      ASSERT_TRUE(QFile::copy(File(), dir.path() + "/check.conf"));
      QSettings check(dir.path() + "/check.conf", QSettings::IniFormat);
      (void)check.allKeys();  // Qt parses at the first look-up
      ASSERT_EQ(check.status(), QSettings::FormatError);
    }

    const SettingsValues stored = LoadSettingsStore();
    EXPECT_EQ(stored.Keys(), QStringList());
    EXPECT_EQ(stored.Problem(), QStringLiteral("%1 cannot be parsed; it was moved to %1.bad, and the defaults are used")
                                    .arg(File()));
    const PortSettings s = ReadPortSettings(stored);
    EXPECT_EQ(s.comName, "COM1");
    EXPECT_EQ(s.baudIndex, 0);
    EXPECT_EQ(Contents(File() + ".bad"), junk);
    EXPECT_FALSE(QFile::exists(File()));

    EXPECT_TRUE(SavePort({.comName = "ttyUSB1", .baudIndex = 2}).ok());
    EXPECT_EQ(Contents(File() + ".bad"), junk);
    QSettings fresh(File(), QSettings::IniFormat);
    EXPECT_EQ(fresh.allKeys(), QStringList({"BaudIndex", "ComName"}));
    EXPECT_EQ(fresh.status(), QSettings::NoError);
    const PortSettings back = LoadPort();
    EXPECT_EQ(back.comName, "ttyUSB1");
    EXPECT_EQ(back.baudIndex, 2);
  }
}

// What stands at the file's place and is no settings file is never opened,
// so neither read (a FIFO would hold the load for good, /dev/zero fill
// memory) nor written through: it counts as an unreadable file, moved aside
// to ".bad" as it is, and the save writes a fresh file.
TEST_F(SettingsStore, FileThatIsNoRegularFileIsNeverOpenedAndIsSetAside) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(File()).constData(), 0600), 0); }},
      {"link to /dev/zero", [&] { ASSERT_TRUE(QFile::link("/dev/zero", File())); }},
      {"too large", [&] { WriteRaw("[General]\nComName=" + QByteArray(100 * 1024, 'x') + "\n"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    QDir(Folder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(Folder()));
    make();
    struct stat before {}, bad {};
    ASSERT_EQ(::lstat(QFile::encodeName(File()).constData(), &before), 0);
    const SettingsValues stored = LoadSettingsStore();
    EXPECT_EQ(stored.Keys(), QStringList());
    ASSERT_TRUE(stored.Problem());
    EXPECT_TRUE(stored.Problem()->startsWith(File() + " is ")) << stored.Problem()->toStdString();
    EXPECT_TRUE(stored.Problem()->endsWith("; it was moved to " + File() + ".bad, and the defaults are used"))
        << stored.Problem()->toStdString();
    EXPECT_EQ(LoadSettingsStore().Problem(), std::nullopt) << "told once";
    EXPECT_FALSE(QFileInfo::exists(File()) || QFileInfo(File()).isSymLink());
    ASSERT_EQ(::lstat(QFile::encodeName(File() + ".bad").constData(), &bad), 0);
    EXPECT_EQ(bad.st_ino, before.st_ino) << "moved as it was";

    ASSERT_TRUE(SavePort({.comName = "ttyUSB1", .baudIndex = 2}).ok());
    EXPECT_TRUE(QFileInfo(File()).isFile() && !QFileInfo(File()).isSymLink());
    EXPECT_EQ(LoadPort().comName, "ttyUSB1");
  }
}

// Where it cannot even be moved aside, it is left alone: no settings are
// read, and the save says why it wrote none.
TEST_F(SettingsStore, FifoThatCannotBeMovedIsNeitherReadNorWritten) {
  ASSERT_TRUE(QDir().mkpath(File() + ".bad/full"));  // a folder in the way of the ".bad" name
  ASSERT_EQ(::mkfifo(QFile::encodeName(File()).constData(), 0600), 0);
  const SettingsValues stored = LoadSettingsStore();
  EXPECT_EQ(stored.Keys(), QStringList());
  EXPECT_EQ(stored.Problem(),
            QStringLiteral("%1 is not a regular file; it is neither read nor written, and the defaults are used").arg(File()));
  const Status saved = SavePort({.comName = "ttyUSB1"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), QStringLiteral("Cannot write the settings to %1: %1 is not a regular file")
                               .arg(File())
                               .toStdString());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(File()).constData(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file broken while the program ran is kept at the save, which then writes
// a fresh one and reports nothing.
TEST_F(SettingsStore, SaveOverAFileBrokenSinceTheLoadKeepsItFirst) {
  ASSERT_TRUE(SavePort({.comName = "ttyS1"}).ok());
  ASSERT_EQ(LoadPort().comName, "ttyS1");
  const QByteArray junk("[General\nStray=1\n\x03\x04", 19);
  WriteRaw(junk);
  EXPECT_TRUE(SavePort({.comName = "ttyS0", .baudIndex = std::nullopt}).ok());
  EXPECT_EQ(Contents(File() + ".bad"), junk);
  QSettings fresh(File(), QSettings::IniFormat);
  EXPECT_EQ(fresh.allKeys(), QStringList({"ComName"}));
  EXPECT_EQ(fresh.status(), QSettings::NoError);
}

// What stands in the way, and what the message must say about it. The user
// reads it in the window, which then closes anyway.
TEST_F(SettingsStore, SaveThatCannotWriteNamesTheFileAndTheReason) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    QString reason;
  };
  const Case cases[] = {
      {"a file where the folder must go",
       [&] {
         QFile blocker(Folder());
         ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
       },
       Folder() + " is not a folder"},
      {"a folder where the file must go", [&] { ASSERT_TRUE(QDir().mkpath(File())); },
       File() + " is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(Folder()).removeRecursively();
    QFile::remove(Folder());
    c.prepare();
    const Status saved = SavePort({.comName = "COM1", .baudIndex = 0});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(QString::fromStdString(saved.error()), "Cannot write the settings to " + File() + ": " + c.reason);
  }
}

TEST_F(SettingsStore, SaveIntoAFolderWithoutWritePermissionSaysSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_TRUE(QDir().mkpath(Folder()));
  ASSERT_TRUE(QFile::setPermissions(Folder(), QFile::ReadOwner | QFile::ExeOwner));
  const Status saved = SavePort({});
  QFile::setPermissions(Folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_FALSE(saved.ok());
  const QString error = QString::fromStdString(saved.error());
  EXPECT_TRUE(error.startsWith("Cannot write the settings to " + File() + ": ")) << saved.error();
  EXPECT_TRUE(error.contains("ermission")) << saved.error();
}

#endif  // Q_OS_WIN

}  // namespace
}  // namespace dorvane
