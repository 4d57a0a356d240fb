#include "drive_service/drive_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorvane {
namespace {

using testing::Pattern;
using testing::ReadAll;
using testing::TempDir;

struct SizeCase {
  std::size_t size;
  int maxTrack;
};

class SizeRule : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeRule, LoadedImageSizeSetsMaxTrack) {
  TempDir dir;
  const auto path = dir.File("image.dsk", std::vector<std::uint8_t>(GetParam().size));
  DriveTable table;
  ASSERT_FALSE(table.LoadImage(2, path));
  EXPECT_EQ(table.driveMaxTrack(2), GetParam().maxTrack);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SizeRule,
                         ::testing::Values(SizeCase{0, 34}, SizeCase{199'999, 34},
                                           SizeCase{200'000, 76}, SizeCase{499'999, 76},
                                           SizeCase{500'000, 2047}));

TEST(SizeRule, BeyondTwoGigabytesStaysAtTheTop) {
  EXPECT_EQ(MaxTrackForSize(3'000'000'000LL), 2047);
}

TEST(ShortenDisplayPath, KeepsUpTo78CharactersAndCutsLonger) {
  const std::string p78(78, 'a');
  EXPECT_EQ(ShortenDisplayPath(p78), p78);
  EXPECT_EQ(ShortenDisplayPath(""), "");

  std::string p79;
  for (int i = 0; i < 79; ++i) p79 += static_cast<char>('0' + i % 10);
  const std::string shortened = ShortenDisplayPath(p79);
  EXPECT_EQ(shortened.size(), 75u);
  EXPECT_EQ(shortened, p79.substr(0, 36) + "..." + p79.substr(79 - 36));

  const std::string p100 = std::string(50, 'x') + std::string(50, 'y');
  EXPECT_EQ(ShortenDisplayPath(p100), std::string(36, 'x') + "..." + std::string(36, 'y'));
}

TEST(ShortenDisplayPath, CountsUtf8CharactersNotBytes) {
  // 78 two-byte characters: 156 bytes, still shown whole.
  std::string umlauts;
  for (int i = 0; i < 78; ++i) umlauts += "\xC3\xBC";  // ü
  EXPECT_EQ(ShortenDisplayPath(umlauts), umlauts);

  // 79 characters, mixing widths: cut at character boundaries only.
  std::string mixed = "\xE2\x82\xAC" + umlauts;  // € then 78 ü
  std::string expected = "\xE2\x82\xAC";
  for (int i = 0; i < 35; ++i) expected += "\xC3\xBC";
  expected += "...";
  for (int i = 0; i < 36; ++i) expected += "\xC3\xBC";
  EXPECT_EQ(ShortenDisplayPath(mixed), expected);
}

class DriveTableOnFiles : public ::testing::Test {
 protected:
  TempDir dir;
  DriveTable table;
};

TEST_F(DriveTableOnFiles, ReadsWholeStraddlingAndPastTheEndTracks) {
  const auto image = Pattern(1000);
  ASSERT_FALSE(table.LoadImage(0, dir.File("a.dsk", image)));
  std::vector<std::uint8_t> buf(300);

  table.SeekTrack(0, 2, 300);  // bytes 600..899
  ASSERT_EQ(table.ReadTrack(0, buf), 300u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), image.begin() + 600));

  table.SeekTrack(0, 3, 300);  // 900..1199 straddles the end
  EXPECT_EQ(table.ReadTrack(0, buf), 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, image.begin() + 900));

  table.SeekTrack(0, 4, 300);  // wholly past the end
  EXPECT_EQ(table.ReadTrack(0, buf), 0u);

  table.SeekTrack(0, 0, 300);  // a failed read leaves the file usable
  EXPECT_EQ(table.ReadTrack(0, buf), 300u);
}

TEST_F(DriveTableOnFiles, WritePastTheEndExtendsTheFileAndKeepsMaxTrack) {
  const auto path = dir.File("a.dsk", Pattern(1000));
  ASSERT_FALSE(table.LoadImage(1, path));
  const int maxTrack = table.driveMaxTrack(1);
  const auto track = Pattern(400, 99);

  table.SeekTrack(1, 5, 400);  // bytes 2000..2399
  ASSERT_EQ(table.WriteTrack(1, track), 400u);
  // The write is with the system already: another reader sees it.
  const auto onDisk = ReadAll(path);
  ASSERT_EQ(onDisk.size(), 2400u);
  EXPECT_TRUE(std::equal(track.begin(), track.end(), onDisk.begin() + 2000));
  const auto before = Pattern(1000);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), onDisk.begin()));
  EXPECT_EQ(table.driveMaxTrack(1), maxTrack);
}

TEST_F(DriveTableOnFiles, SameFileInTwoDrivesSharesItsData) {
  const auto path = dir.File("a.dsk", Pattern(4000));
  ASSERT_FALSE(table.LoadImage(0, path));
  ASSERT_FALSE(table.LoadImage(1, path));
  const auto track = Pattern(100, 5);
  table.SeekTrack(1, 3, 100);
  ASSERT_EQ(table.WriteTrack(1, track), 100u);

  std::vector<std::uint8_t> back(100);
  table.SeekTrack(0, 3, 100);
  ASSERT_EQ(table.ReadTrack(0, back), 100u);
  EXPECT_EQ(back, track);
}

TEST_F(DriveTableOnFiles, MaskFollowsLoadUnloadAndCloseAll) {
  const auto path = dir.File("a.dsk", Pattern(10));
  EXPECT_EQ(table.LoadedDriveMask(), 0);
  ASSERT_FALSE(table.LoadImage(0, path));
  ASSERT_FALSE(table.LoadImage(2, path));
  EXPECT_EQ(table.LoadedDriveMask(), 5);
  EXPECT_TRUE(table.DriveLoaded(0));
  EXPECT_FALSE(table.DriveLoaded(1));
  EXPECT_FALSE(table.DriveLoaded(15));
  EXPECT_FALSE(table.DriveLoaded(16));

  table.UnloadImage(2);
  table.UnloadImage(3);  // empty: nothing happens
  EXPECT_EQ(table.LoadedDriveMask(), 1);
  EXPECT_EQ(table.driveMaxTrack(2), 34);  // unloading keeps it

  ASSERT_FALSE(table.LoadImage(1, path));
  ASSERT_FALSE(table.LoadImage(3, path));
  table.CloseAllImages();
  EXPECT_EQ(table.LoadedDriveMask(), 0);
}

TEST_F(DriveTableOnFiles, MissingFileIsRefusedAndNotCreated) {
  ASSERT_FALSE(table.LoadImage(0, dir.File("big.dsk", std::vector<std::uint8_t>(300'000))));
  table.UnloadImage(0);
  const std::string missing = (dir.path() / "nothing.dsk").string();

  const auto error = table.LoadImage(0, missing);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Cannot open file " + missing);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(table.DriveLoaded(0));
  EXPECT_EQ(table.driveMaxTrack(0), 76);  // kept from the earlier load
}

TEST_F(DriveTableOnFiles, FailedLoadIntoLoadedSlotLeavesItEmpty) {
  ASSERT_FALSE(table.LoadImage(0, dir.File("a.dsk", Pattern(10))));
  EXPECT_TRUE(table.LoadImage(0, (dir.path() / "gone.dsk").string()));
  EXPECT_FALSE(table.DriveLoaded(0));
}

TEST_F(DriveTableOnFiles, FolderIsRefused) {
  const auto error = table.LoadImage(0, dir.path().string());
  ASSERT_TRUE(error);
  EXPECT_FALSE(table.DriveLoaded(0));
}

#ifdef __linux__
// A file whose reads fail in the system: the process's own memory at
// address 0 answers every read with an I/O error.
TEST_F(DriveTableOnFiles, FailedSystemReadCountsAsNoBytes) {
  if (table.LoadImage(0, "/proc/self/mem")) GTEST_SKIP() << "cannot open /proc/self/mem here";
  std::vector<std::uint8_t> buf(4384);
  table.SeekTrack(0, 0, 4384);
  EXPECT_EQ(table.ReadTrack(0, buf), 0u);
  table.SeekTrack(0, 0, 1);
  EXPECT_EQ(table.ReadTrack(0, std::span(buf).first(1)), 0u);
  table.SeekTrack(0, 0, 4384);
  EXPECT_EQ(table.WriteTrack(0, buf), 0u);
}
#endif

#ifndef _WIN32
TEST_F(DriveTableOnFiles, ReadOnlyFileIsRefused) {
  const auto path = dir.File("ro.dsk", Pattern(10));
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0444);
  // Root may write any file, so the check runs as an ordinary user.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
        DriveTable t;
        const auto error = t.LoadImage(0, path);
        std::_Exit(error && *error == "Cannot open file " + path && !t.DriveLoaded(0) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace dorvane
