// The values the window remembers, in the one settings store: the
// port's two, the window's position and the panels' disks, read at start-up
// and written together at close.
#include "main/window_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "event_loop.h"
#include "main/main_form.h"
#include "serving/serving_thread.h"

namespace dorvane {
namespace {

// On Windows the settings live in the registry, which a test cannot point
// elsewhere.
#ifndef Q_OS_WIN

// The panels' disks, always written, beside the four values of old.
const QStringList kDiskKeys = {"DiskImage0",     "DiskImage1",     "DiskImage2",     "DiskImage3",
                               "DiskProtected0", "DiskProtected1", "DiskProtected2", "DiskProtected3"};

QStringList WithDiskKeys(QStringList keys) {
  keys += kDiskKeys;
  keys.sort();
  return keys;
}

class WindowSettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  }
  QString File() const { return dir.path() + "/Quarnby/Dorvane_Server.conf"; }
  void WriteRaw(const QByteArray& contents) const {
    QDir().mkpath(dir.path() + "/Quarnby");
    QFile f(File());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(contents);
  }
  static void ExpectValues(const WindowSettings& s, const QString& comName, std::optional<int> baudIndex,
                           int formTop, int formLeft) {
    EXPECT_EQ(s.port.comName, comName);
    EXPECT_EQ(s.port.baudIndex, baudIndex);
    EXPECT_EQ(s.formTop, formTop);
    EXPECT_EQ(s.formLeft, formLeft);
  }
  QTemporaryDir dir;
};

TEST_F(WindowSettingsStore, FirstRunGivesDefaultsAndCreatesNothing) {
  ExpectValues(LoadWindowSettings(), "COM1", 0, 200, 200);
  EXPECT_FALSE(QFile::exists(File()));
}

TEST_F(WindowSettingsStore, SavedValuesReadBackAsText) {
  ASSERT_TRUE(SaveWindowSettings({.port = {.comName = "ttyUSB0", .baudIndex = 3},
                                  .formTop = -40,
                                  .formLeft = -1200,
                                  .disks = {{{"/disks/a b.dsk", false}, {}, {"/disks/master.dsk", true}, {}}}})
                  .ok());
  ExpectValues(LoadWindowSettings(), "ttyUSB0", 3, -40, -1200);
  const std::array<PanelDisk, 4> disks = {{{"/disks/a b.dsk", false}, {}, {"/disks/master.dsk", true}, {}}};
  EXPECT_EQ(LoadWindowSettings().disks, disks);

  QSettings raw(File(), QSettings::IniFormat);
  EXPECT_EQ(raw.allKeys(), WithDiskKeys({"BaudIndex", "ComName", "FormLeft", "FormTop"}));
  EXPECT_EQ(raw.value("DiskImage2").toString(), "/disks/master.dsk");
  EXPECT_EQ(raw.value("DiskProtected2").toString(), "1");
  EXPECT_EQ(raw.value("DiskImage1").toString(), "");
  for (const QString& key : raw.allKeys()) EXPECT_EQ(raw.value(key).typeId(), QMetaType::QString) << key.toStdString();
  EXPECT_EQ(raw.value("FormLeft").toString(), "-1200");
  EXPECT_EQ(raw.value("FormTop").toString(), "-40");
}

// The position is always written; the port's values only when they hold one.
TEST_F(WindowSettingsStore, ConditionalValuesKeepWhatAnEarlierRunStored) {
  ASSERT_TRUE(SaveWindowSettings({.port = {.comName = "ttyS1", .baudIndex = 5}, .formTop = 10, .formLeft = 20}).ok());
  ASSERT_TRUE(SaveWindowSettings({.port = {.comName = "", .baudIndex = std::nullopt}, .formTop = 30, .formLeft = 40}).ok());
  ExpectValues(LoadWindowSettings(), "ttyS1", 5, 30, 40);
}

TEST_F(WindowSettingsStore, StoredTextIsReadByTheRules) {
  WriteRaw(
      "[General]\n"
      "ComName=\n"
      "BaudIndex=0x3\n"
      "FormTop=letters\n"
      "FormLeft=$10\n");
  ExpectValues(LoadWindowSettings(), "", 3, 200, 16);

  WriteRaw(
      "[General]\n"
      "ComName=ttyUSB0, ttyUSB1\n"
      "FormTop=@Rect(1 2 3 4)\n"
      "FormLeft= -0x20\n"
      "BaudIndex=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
  ExpectValues(LoadWindowSettings(), "COM1", 0, 200, -32);
}

// An unreadable file counts as no settings and is kept as ".bad"; the save
// at close writes a fresh file of all its values.
TEST_F(WindowSettingsStore, UnreadableFileGivesDefaultsAndTheSaveWritesAllFourAfresh) {
  const QByteArray junk("[General\nComName=ttyUSB0\nFormTop=3\nStray=1\n");
  WriteRaw(junk);
  ExpectValues(LoadWindowSettings(), "COM1", 0, 200, 200);
  EXPECT_FALSE(QFile::exists(File()));
  ASSERT_TRUE(QFile::exists(File() + ".bad"));

  EXPECT_TRUE(SaveWindowSettings({.port = {.comName = "ttyUSB1", .baudIndex = 2}, .formTop = 5, .formLeft = 6}).ok());
  QSettings fresh(File(), QSettings::IniFormat);
  EXPECT_EQ(fresh.allKeys(), WithDiskKeys({"BaudIndex", "ComName", "FormLeft", "FormTop"}));
  EXPECT_EQ(fresh.status(), QSettings::NoError);
  ExpectValues(LoadWindowSettings(), "ttyUSB1", 2, 5, 6);

  // Broken again while the program runs: the save keeps it and starts afresh
  // with the values it has, the position among them.
  WriteRaw("[General\nStray=1\n\x03\x04");
  EXPECT_TRUE(SaveWindowSettings({.port = {.comName = "ttyS0", .baudIndex = std::nullopt}}).ok());
  QSettings again(File(), QSettings::IniFormat);
  EXPECT_EQ(again.allKeys(), WithDiskKeys({"ComName", "FormLeft", "FormTop"}));
}

// A settings file that would hold the window up for good (a FIFO) or fill
// memory (/dev/zero) is never opened: the window appears with the defaults,
// closes, and leaves a fresh file in its place.
TEST_F(WindowSettingsStore, WindowAppearsAndClosesOverAFifoOrDevZero) {
  const std::vector<std::pair<const char*, std::function<bool()>>> cases{
      {"FIFO", [&] { return ::mkfifo(QFile::encodeName(File()).constData(), 0600) == 0; }},
      {"link to /dev/zero", [&] { return QFile::link("/dev/zero", File()); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    QDir(dir.path() + "/Quarnby").removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Quarnby"));
    ASSERT_TRUE(make());
    {
      ServingThread session;
      TMainForm form(session);
      form.FormCreate();
      form.show();
      EXPECT_TRUE(testing::RunUntil([&] { return form.isVisible(); }));
      EXPECT_EQ(form.y(), 200);
      EXPECT_TRUE(form.close());
    }
    EXPECT_TRUE(QFileInfo(File()).isFile() && !QFileInfo(File()).isSymLink());
    ExpectValues(LoadWindowSettings(), "COM1", 0, 200, 200);
  }
}

#endif  // Q_OS_WIN

}  // namespace
}  // namespace dorvane
