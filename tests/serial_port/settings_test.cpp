#include "serial_port/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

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
  QString File() const { return dir.path() + "/Quarnby/Dorvane_Server.conf"; }
  void WriteRaw(const QByteArray& contents) const {
    QDir().mkpath(dir.path() + "/Quarnby");
    QFile f(File());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(contents);
  }
  QTemporaryDir dir;
};

TEST_F(SettingsStore, FirstRunGivesDefaultsAndCreatesNothing) {
  const StoredSettings s = LoadSettings();
  EXPECT_EQ(s.comName, "COM1");
  EXPECT_EQ(s.baudIndex, 0);
  EXPECT_EQ(s.formTop, 200);
  EXPECT_EQ(s.formLeft, 200);
  EXPECT_FALSE(QFile::exists(File()));
}

TEST_F(SettingsStore, SavedValuesReadBackAsText) {
  ASSERT_FALSE(SaveSettings("ttyUSB0", 3, -40, -1200));
  const StoredSettings s = LoadSettings();
  EXPECT_EQ(s.comName, "ttyUSB0");
  EXPECT_EQ(s.baudIndex, 3);
  EXPECT_EQ(s.formTop, -40);
  EXPECT_EQ(s.formLeft, -1200);

  QSettings raw(File(), QSettings::IniFormat);
  EXPECT_EQ(raw.value("FormLeft").typeId(), QMetaType::QString);
  EXPECT_EQ(raw.value("FormLeft").toString(), "-1200");
}

TEST_F(SettingsStore, ConditionalValuesKeepWhatAnEarlierRunStored) {
  ASSERT_FALSE(SaveSettings("ttyS1", 5, 10, 20));
  ASSERT_FALSE(SaveSettings("", std::nullopt, 30, 40));
  const StoredSettings s = LoadSettings();
  EXPECT_EQ(s.comName, "ttyS1");
  EXPECT_EQ(s.baudIndex, 5);
  EXPECT_EQ(s.formTop, 30);
  EXPECT_EQ(s.formLeft, 40);
}

TEST_F(SettingsStore, StoredTextIsReadByTheRules) {
  WriteRaw(
      "[General]\n"
      "ComName=\n"
      "BaudIndex=0x3\n"
      "FormTop=letters\n"
      "FormLeft=$10\n");
  const StoredSettings s = LoadSettings();
  EXPECT_EQ(s.comName, "");  // empty is kept, not the default
  EXPECT_EQ(s.baudIndex, 3);
  EXPECT_EQ(s.formTop, 200);
  EXPECT_EQ(s.formLeft, 16);
}

TEST_F(SettingsStore, ValueOfAnotherTypeCountsAsMissing) {
  WriteRaw(
      "[General]\n"
      "ComName=ttyUSB0, ttyUSB1\n"
      "FormTop=@Rect(1 2 3 4)\n"
      "BaudIndex=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
  const StoredSettings s = LoadSettings();
  EXPECT_EQ(s.comName, "COM1");
  EXPECT_EQ(s.formTop, 200);
  EXPECT_EQ(s.baudIndex, 0);
}

TEST_F(SettingsStore, SaveThatCannotWriteReportsIt) {
  QFile blocker(dir.path() + "/Quarnby");  // a file where the folder must go
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const auto error = SaveSettings("COM1", 0, 1, 2);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->startsWith("Cannot write the settings to ")) << error->toStdString();
}

#endif  // Q_OS_WIN

}  // namespace
}  // namespace dorvane
