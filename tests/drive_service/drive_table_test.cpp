#include "drive_service/drive_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "drive_service/image_file.h"
#include "outcome_testing.h"
#include "temp_dir.h"
#ifdef __linux__
#include "small_disk.h"
#endif

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#endif

namespace dorvane {
namespace {

using testing::Holds;
using testing::Pattern;
using testing::ReadAll;
using testing::TempDir;
namespace fs = std::filesystem;

// A path as the table takes it: UTF-8 on every platform.
std::string Utf8(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The load error names the path and then the reason. Windows words its
// reasons itself, so only that there is one is checked there.
void ExpectRefused(const Status& loaded, const std::string& path, const std::string& reason) {
  ASSERT_FALSE(loaded.ok()) << path << " was loaded";
  const std::string prefix = "Cannot open file " + path + ": ";
#ifdef _WIN32
  (void)reason;
  EXPECT_EQ(loaded.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(loaded.error().size(), prefix.size());
#else
  EXPECT_EQ(loaded.error(), prefix + reason);
#endif
}

struct SizeCase {
  std::size_t size;
  int maxTrack;
};

class SizeRule : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeRule, LoadedImageSizeSetsMaxTrack) {
  TempDir dir;
  const auto path = dir.File("image.dsk", std::vector<std::uint8_t>(GetParam().size));
  DriveTable table;
  ASSERT_TRUE(table.LoadImage(2, path).ok());
  EXPECT_EQ(table.driveMaxTrack(2), GetParam().maxTrack);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SizeRule,
                         ::testing::Values(SizeCase{0, 34}, SizeCase{199'999, 34},
                                           SizeCase{200'000, 76}, SizeCase{499'999, 76},
                                           SizeCase{500'000, 2047}));

TEST(SizeRule, BeyondTwoGigabytesStaysAtTheTop) {
  EXPECT_EQ(MaxTrackForSize(3'000'000'000LL), 2047);
}

// The same drive by the same text wherever a drive number is read (the
// command line, the config file, the web page's paths).
TEST(ParseDriveNumber, TakesZeroToFifteenInPlainDecimalOnly) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0", 0},  {"7", 7},   {"10", 10},           {"15", 15},           {"16", std::nullopt},
      {"01", 1}, {"00", 0},  {"09", 9},            {"", std::nullopt},   {"-1", std::nullopt},
      {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1a", std::nullopt},
      {"015", std::nullopt}, {"99", std::nullopt},
  };
  for (const auto& [text, drive] : cases) EXPECT_EQ(ParseDriveNumber(text), drive) << "'" << text << "'";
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
  ASSERT_TRUE(table.LoadImage(0, dir.File("a.dsk", image)).ok());
  std::vector<std::uint8_t> buf(300);

  table.SeekTrack(0, 2, 300);  // bytes 600..899
  ASSERT_TRUE(Holds(table.ReadTrack(0, buf), 300u));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), image.begin() + 600));

  table.SeekTrack(0, 3, 300);  // 900..1199 straddles the end
  EXPECT_TRUE(Holds(table.ReadTrack(0, buf), 100u));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, image.begin() + 900));

  table.SeekTrack(0, 4, 300);  // wholly past the end: no bytes, and no failure
  EXPECT_TRUE(Holds(table.ReadTrack(0, buf), 0u));

  table.SeekTrack(0, 0, 300);  // reading past the end leaves the file usable
  EXPECT_TRUE(Holds(table.ReadTrack(0, buf), 300u));
}

TEST_F(DriveTableOnFiles, WritePastTheEndExtendsTheFileAndKeepsMaxTrack) {
  const auto path = dir.File("a.dsk", Pattern(1000));
  ASSERT_TRUE(table.LoadImage(1, path).ok());
  const int maxTrack = table.driveMaxTrack(1);
  const auto track = Pattern(400, 99);

  table.SeekTrack(1, 5, 400);  // bytes 2000..2399
  ASSERT_TRUE(Holds(table.WriteTrack(1, track), 400u));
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
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  ASSERT_TRUE(table.LoadImage(1, path).ok());
  const auto track = Pattern(100, 5);
  table.SeekTrack(1, 3, 100);
  ASSERT_TRUE(Holds(table.WriteTrack(1, track), 100u));

  std::vector<std::uint8_t> back(100);
  table.SeekTrack(0, 3, 100);
  ASSERT_TRUE(Holds(table.ReadTrack(0, back), 100u));
  EXPECT_EQ(back, track);
}

TEST_F(DriveTableOnFiles, MaskFollowsLoadUnloadAndCloseAll) {
  const auto path = dir.File("a.dsk", Pattern(10));
  EXPECT_EQ(table.LoadedDriveMask(), 0);
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  ASSERT_TRUE(table.LoadImage(2, path).ok());
  EXPECT_EQ(table.LoadedDriveMask(), 5);
  EXPECT_EQ(table.ImagePath(2), path);
  EXPECT_EQ(table.ImagePath(1), "");
  EXPECT_TRUE(table.DriveLoaded(0));
  EXPECT_FALSE(table.DriveLoaded(1));
  EXPECT_FALSE(table.DriveLoaded(15));
  EXPECT_FALSE(table.DriveLoaded(16));

  table.UnloadImage(2);
  table.UnloadImage(3);  // empty: nothing happens
  EXPECT_EQ(table.LoadedDriveMask(), 1);
  EXPECT_EQ(table.ImagePath(2), "");
  EXPECT_EQ(table.driveMaxTrack(2), 34);  // unloading keeps it

  ASSERT_TRUE(table.LoadImage(1, path).ok());
  ASSERT_TRUE(table.LoadImage(3, path).ok());
  table.CloseAllImages();
  EXPECT_EQ(table.LoadedDriveMask(), 0);
}

TEST_F(DriveTableOnFiles, MissingFileIsRefusedAndNotCreated) {
  ASSERT_TRUE(table.LoadImage(0, dir.File("big.dsk", std::vector<std::uint8_t>(300'000))).ok());
  table.UnloadImage(0);
  const std::string missing = (dir.path() / "nothing.dsk").string();

  ExpectRefused(table.LoadImage(0, missing), missing, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(table.DriveLoaded(0));
  EXPECT_EQ(table.driveMaxTrack(0), 76);  // kept from the earlier load
}

TEST_F(DriveTableOnFiles, FailedLoadIntoLoadedSlotLeavesItEmpty) {
  ASSERT_TRUE(table.LoadImage(0, dir.File("a.dsk", Pattern(10))).ok());
  EXPECT_FALSE(table.LoadImage(0, (dir.path() / "gone.dsk").string()).ok());
  EXPECT_FALSE(table.DriveLoaded(0));
}

// Every drive at once, or none: an image that cannot be opened, even the
// last, leaves every drive as it was; a drive already as asked is left alone.
TEST_F(DriveTableOnFiles, LoadDrivesIsAllOrNothingAndLeavesUnchangedDrivesAlone) {
  const auto a = dir.File("a.dsk", Pattern(4000, 1));
  const auto b = dir.File("b.dsk", Pattern(4000, 2));
  ASSERT_TRUE(table.LoadImage(0, a).ok());
  ASSERT_TRUE(table.LoadImage(3, b, true).ok());
  const std::string gone = (dir.path() / "gone.dsk").string();

  DriveTable::DriveLoads loads;
  loads[0] = DriveTable::DriveLoad{a, false};
  loads[1] = DriveTable::DriveLoad{b, true};
  loads[15] = DriveTable::DriveLoad{gone, false};
  ExpectRefused(table.LoadDrives(loads), gone, "No such file or directory");
  EXPECT_EQ(table.LoadedDriveMask(), 0b1001);
  EXPECT_EQ(table.ImagePath(3), b);
  EXPECT_EQ(table.DriveProtection(3), Protection::kUser);

  // Drive 0 is as asked: its position stays, so it was not loaded afresh.
  table.SeekTrack(0, 1, 1000);
  loads[15].reset();
  ASSERT_TRUE(table.LoadDrives(loads).ok());
  EXPECT_EQ(table.LoadedDriveMask(), 0b0011);
  EXPECT_EQ(table.DriveProtection(1), Protection::kUser);
  std::vector<std::uint8_t> track(1000);
  ASSERT_EQ(*table.ReadTrack(0, track), 1000u);
  const auto first = Pattern(4000, 1);
  EXPECT_EQ(track, std::vector<std::uint8_t>(first.begin() + 1000, first.begin() + 2000));

  // Only the protection differs: the drive is loaded again with it.
  loads[0]->protect = true;
  ASSERT_TRUE(table.LoadDrives(loads).ok());
  EXPECT_EQ(table.DriveProtection(0), Protection::kUser);
  EXPECT_TRUE(table.LoadDrives({}).ok());
  EXPECT_EQ(table.LoadedDriveMask(), 0);
}

#ifdef _WIN32
TEST_F(DriveTableOnFiles, FolderIsRefused) {
  const std::string folder = Utf8(dir.path());
  ExpectRefused(table.LoadImage(0, folder), folder, "is a directory");
  EXPECT_FALSE(table.DriveLoaded(0));
}

// Opened without sharing deletion: the loaded file keeps its name.
TEST_F(DriveTableOnFiles, LoadedImageCanBeNeitherRenamedNorDeleted) {
  const auto path = dir.File("a.dsk", Pattern(100));
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  std::error_code ec;
  fs::rename(path, dir.path() / "b.dsk", ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(fs::remove(path, ec));
  EXPECT_TRUE(fs::exists(path));
  table.UnloadImage(0);
  EXPECT_TRUE(fs::remove(path));
}
#endif

#ifdef __linux__
// A file whose reads fail in the system: the process's own memory at
// address 0 answers every read with an I/O error. That is a failure with the
// system's reason, told apart from the end of an image, which reads as no
// bytes.
TEST_F(DriveTableOnFiles, FailedSystemReadIsAFailureNotAShortRead) {
  if (!table.LoadImage(0, "/proc/self/mem").ok()) GTEST_SKIP() << "cannot open /proc/self/mem here";
  std::vector<std::uint8_t> buf(4384);
  table.SeekTrack(0, 0, 4384);
  const Result<std::size_t> failed = table.ReadTrack(0, buf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), std::strerror(EIO));
  table.SeekTrack(0, 0, 1);
  EXPECT_FALSE(table.ReadTrack(0, std::span(buf).first(1)).ok());
  table.SeekTrack(0, 0, 4384);
  EXPECT_FALSE(table.WriteTrack(0, buf).ok());
}
#endif

#ifndef _WIN32
// Runs body in a child process, as the unprivileged user "nobody" when asked
// (root may write any file); returns the child's exit code.
int InChild(bool asNobody, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(90);
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Exit codes of the child that loads a file it may read but not write.
constexpr int kSkip = 77;
int LoadsProtectedAndKeepsItsBytes(const std::string& path) {
  const auto before = ReadAll(path);
  DriveTable t;
  if (const Status loaded = t.LoadImage(0, path); !loaded.ok()) return 1;
  if (t.DriveProtection(0) != Protection::kFile) return 2;
  std::vector<std::uint8_t> buf(before.size());
  t.SeekTrack(0, 0, static_cast<int>(buf.size()));
  if (!Holds(t.ReadTrack(0, buf), before.size()) || buf != before) return 3;
  t.SeekTrack(0, 0, 10);
  if (t.WriteTrack(0, Pattern(10, 5)).ok()) return 4;
  // Its file's protection stays; asking for protection again is no error.
  if (t.SetProtected(0, false).ok() || t.DriveProtection(0) != Protection::kFile) return 5;
  if (!t.SetProtected(0, true).ok()) return 6;
  t.UnloadImage(0);
  return ReadAll(path) == before ? 0 : 7;
}

struct ReadOnlyCase {
  const char* name;
  bool asNobody;
  mode_t mode;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyFiles : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyFiles, LoadWriteProtectedByTheirFile) {
  TempDir dir;
  const auto path = dir.File("master.dsk", Pattern(1000, 4));
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), GetParam().mode);
  EXPECT_EQ(InChild(GetParam().asNobody, [&] { return LoadsProtectedAndKeepsItsBytes(path); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyFiles,
    ::testing::Values(ReadOnlyCase{"NoWritePermission", true, 0644},  // root's file, read by another
                      ReadOnlyCase{"NoWriteBitForAUser", true, 0444},
                      ReadOnlyCase{"NoWriteBitForRoot", false, 0444}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.name; });

TEST(ReadOnlyFiles, OnAReadOnlyMountLoadWriteProtected) {
  TempDir dir;
  const int code = InChild(false, [&]() -> int {
    // A mount of the child's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("dorvane-test", dir.path().c_str(), "tmpfs", 0, nullptr) != 0)
      return kSkip;
    const auto path = dir.File("master.dsk", Pattern(1000, 6));
    if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kSkip;
    return LoadsProtectedAndKeepsItsBytes(path);
  });
  if (code == kSkip) GTEST_SKIP() << "no mount namespace to be had (needs root)";
  EXPECT_EQ(code, 0);
}

// What it may not even read is refused as before.
TEST(ReadOnlyFiles, UnreadableFileIsStillRefused) {
  TempDir dir;
  const auto path = dir.File("locked.dsk", Pattern(100));
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0000);
  EXPECT_EQ(InChild(true, [&] {
              DriveTable t;
              const Status loaded = t.LoadImage(0, path);
              const bool refused =
                  !loaded.ok() && loaded.error() == "Cannot open file " + path + ": Permission denied";
              return refused && !t.DriveLoaded(0) ? 0 : 1;
            }),
            0);
}
#endif

TEST_F(DriveTableOnFiles, UserProtectionRefusesWritesUntilTakenOff) {
  const auto path = dir.File("a.dsk", Pattern(100));
  ASSERT_TRUE(table.LoadImage(0, path, true).ok());
  EXPECT_EQ(table.DriveProtection(0), Protection::kUser);
  table.SeekTrack(0, 0, 10);
  const Result<std::size_t> refused = table.WriteTrack(0, Pattern(10, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the drive is write-protected");
  EXPECT_EQ(ReadAll(path), Pattern(100));
  ASSERT_TRUE(table.SetProtected(0, false).ok());
  EXPECT_FALSE(table.DriveProtected(0));
  EXPECT_TRUE(Holds(table.WriteTrack(0, Pattern(10, 1)), 10u));

  // An empty drive has nothing to protect; a drive out of range is never
  // taken for another.
  const Status empty = table.SetProtected(1, true);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "the drive holds no image");
  ASSERT_TRUE(table.SetProtected(0, true).ok());
  EXPECT_EQ(table.DriveProtection(16), Protection::kNone);
  // A new load starts as it is asked for.
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  EXPECT_FALSE(table.DriveProtected(0));
}

TEST_F(DriveTableOnFiles, SwapMovesImagesProtectionsAndPendingWrites) {
  const auto big = dir.File("big.dsk", Pattern(600'000, 1));
  const auto small = dir.File("small.dsk", Pattern(1000, 2));
  ASSERT_TRUE(table.LoadImage(0, big).ok());
  ASSERT_TRUE(table.LoadImage(3, small, true).ok());
  table.SeekTrack(0, 0, 10);
  ASSERT_TRUE(Holds(table.WriteTrack(0, Pattern(10, 7)), 10u));
  const std::uint64_t synced = table.SyncCount(0);

  table.SwapDrives(0, 3);
  // The write before the swap is on stable storage, counted where it was made.
  EXPECT_GT(table.SyncCount(0), synced);
  EXPECT_EQ(table.ImagePath(0), small);
  EXPECT_EQ(table.ImagePath(3), big);
  EXPECT_EQ(table.DriveProtection(0), Protection::kUser);
  EXPECT_EQ(table.DriveProtection(3), Protection::kNone);
  EXPECT_EQ(table.driveMaxTrack(0), 34);
  EXPECT_EQ(table.driveMaxTrack(3), 2047);

  // With an empty drive: the image moves, the other drive is empty after.
  table.SwapDrives(3, 9);
  EXPECT_FALSE(table.DriveLoaded(3));
  EXPECT_EQ(table.ImagePath(9), big);
  EXPECT_EQ(table.LoadedDriveMask(), (1u << 0) | (1u << 9));
  table.SeekTrack(9, 1, 10);
  ASSERT_TRUE(Holds(table.WriteTrack(9, Pattern(10, 8)), 10u));
  table.SyncAll();
  auto expected = Pattern(600'000, 1);
  std::copy_n(Pattern(10, 7).begin(), 10, expected.begin());
  std::copy_n(Pattern(10, 8).begin(), 10, expected.begin() + 10);
  EXPECT_EQ(ReadAll(big), expected);
}

// Names and bytes that a text-mode or narrow-character file layer would
// mangle, and offsets that need 64 bits.
TEST_F(DriveTableOnFiles, NonAsciiNameRoundTrips) {
  const fs::path native = dir.path() / fs::path(u8"Diskette \u00e4\u00df \u20ac \u65e5\u672c.dsk");
  std::ofstream(native, std::ios::binary) << std::string(1000, '\0');
  const std::string path = Utf8(native);
  const Status loaded = table.LoadImage(3, path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(table.ImagePath(3), path);

  const auto track = Pattern(200, 3);
  table.SeekTrack(3, 2, 200);
  ASSERT_TRUE(Holds(table.WriteTrack(3, track), 200u));
  std::vector<std::uint8_t> back(200);
  table.SeekTrack(3, 2, 200);
  ASSERT_TRUE(Holds(table.ReadTrack(3, back), 200u));
  EXPECT_EQ(back, track);
  table.UnloadImage(3);

  // The file under that very name holds the track; no other file appeared.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  std::ifstream in(native, std::ios::binary);
  std::vector<std::uint8_t> onDisk(1000);
  in.read(reinterpret_cast<char*>(onDisk.data()), 1000);
  ASSERT_EQ(in.gcount(), 1000);
  EXPECT_TRUE(std::equal(track.begin(), track.end(), onDisk.begin() + 400));
}

TEST_F(DriveTableOnFiles, LineEndAndEndOfFileBytesSurvive) {
  const auto path = dir.File("bin.dsk", {});
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  std::vector<std::uint8_t> track;
  for (int i = 0; i < 64; ++i)
    for (std::uint8_t b : {0x0A, 0x0D, 0x1A, 0x00, 0x0D, 0x0A, 0xFF}) track.push_back(b);
  table.SeekTrack(0, 1, static_cast<int>(track.size()));
  ASSERT_TRUE(Holds(table.WriteTrack(0, track), track.size()));
  std::vector<std::uint8_t> back(track.size());
  table.SeekTrack(0, 1, static_cast<int>(track.size()));
  ASSERT_TRUE(Holds(table.ReadTrack(0, back), track.size()));
  EXPECT_EQ(back, track);
  table.UnloadImage(0);
  const auto onDisk = ReadAll(path);
  ASSERT_EQ(onDisk.size(), 2 * track.size());
  EXPECT_TRUE(std::equal(track.begin(), track.end(), onDisk.begin() + track.size()));
}

TEST_F(DriveTableOnFiles, ImageAboveTwoGigabytes) {
  constexpr std::int64_t kSize = (std::int64_t{1} << 31) + (1 << 20);
  const fs::path native = dir.path() / "big.dsk";
  std::ofstream(native, std::ios::binary).put('\0');
  fs::resize_file(native, static_cast<std::uintmax_t>(kSize));  // sparse where it can be
  const std::string path = Utf8(native);

  ASSERT_TRUE(table.LoadImage(1, path).ok());
  EXPECT_EQ(table.driveMaxTrack(1), 2047);
  const auto track = Pattern(4384, 8);
  table.SeekTrack(1, 7, 4384);
  ASSERT_TRUE(Holds(table.WriteTrack(1, track), 4384u));
  std::vector<std::uint8_t> back(4384);
  table.SeekTrack(1, 7, 4384);
  ASSERT_TRUE(Holds(table.ReadTrack(1, back), 4384u));
  EXPECT_EQ(back, track);
  table.UnloadImage(1);

  // Tracks cannot reach that far; the file layer's offsets must.
  const Result<std::unique_ptr<ImageFile>> opened = ImageFile::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const ImageFile& file = **opened;
  EXPECT_EQ(file.SizeAtOpen(), kSize);
  const std::int64_t inside = (std::int64_t{1} << 31) + 12345;
  ASSERT_TRUE(Holds(file.WriteAt(inside, track), 4384u));
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(Holds(file.ReadAt(inside, back), 4384u));
  EXPECT_EQ(back, track);
  // What the low 32 bits of that offset name is untouched.
  std::vector<std::uint8_t> low(4384, 0xEE);
  ASSERT_TRUE(Holds(file.ReadAt(12345, low), 4384u));
  EXPECT_EQ(low, std::vector<std::uint8_t>(4384, 0));
  // Past the end, and past 4 GiB: the file grows to exactly there, a read
  // straddling the end is short, and the low 32 bits' place stays as it was.
  const std::int64_t past = (std::int64_t{1} << 32) + 100;
  ASSERT_TRUE(Holds(file.WriteAt(past, track), 4384u));
  EXPECT_EQ(fs::file_size(native), static_cast<std::uintmax_t>(past + 4384));
  EXPECT_TRUE(Holds(file.ReadAt(past + 4000, back), 384u));
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 384, track.begin() + 4000));
  ASSERT_TRUE(Holds(file.ReadAt(100, low), 4384u));
  EXPECT_EQ(low, std::vector<std::uint8_t>(4384, 0));
}

// Polls a condition that another thread makes true.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(DriveTableOnFiles, WrittenTrackIsSyncedWithinOneSecond) {
  ASSERT_TRUE(table.LoadImage(2, dir.File("a.dsk", Pattern(10'000))).ok());
  std::vector<std::uint8_t> buf(1000);
  table.SeekTrack(2, 1, 1000);
  ASSERT_TRUE(Holds(table.ReadTrack(2, buf), 1000u));
  EXPECT_EQ(table.SyncCount(2), 0u);  // reading needs no sync

  table.SeekTrack(2, 1, 1000);
  ASSERT_TRUE(Holds(table.WriteTrack(2, Pattern(1000, 1)), 1000u));
  EXPECT_TRUE(Within(std::chrono::seconds(1), [&] { return table.SyncCount(2) >= 1; }));
  EXPECT_EQ(table.SyncCount(0), 0u);
}

// Whatever has been written is on stable storage when these return.
TEST_F(DriveTableOnFiles, UnloadCloseAndSyncAllSyncAtOnce) {
  const auto path = dir.File("a.dsk", Pattern(10'000));
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"UnloadImage", [&] { for (int d = 0; d < 4; ++d) table.UnloadImage(d); }},
      {"CloseAllImages", [&] { table.CloseAllImages(); }},
      {"SyncAll", [&] { table.SyncAll(); }},
  };
  for (const auto& [name, way] : ways) {
    SCOPED_TRACE(name);
    std::array<std::uint64_t, 4> before{};
    for (int d = 0; d < 4; ++d) {
      if (!table.DriveLoaded(d)) {
        ASSERT_TRUE(table.LoadImage(d, path).ok());
      }
      before[d] = table.SyncCount(d);
      table.SeekTrack(d, d, 1000);
      ASSERT_TRUE(Holds(table.WriteTrack(d, Pattern(1000, d)), 1000u));
    }
    way();
    for (int d = 0; d < 4; ++d) EXPECT_GE(table.SyncCount(d), before[d] + 1) << "drive " << d;
  }
}

#ifndef _WIN32
struct RefusedCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path
  const char* reason;
};

std::string MakeFifo(const TempDir& dir) {
  const auto path = (dir.path() / "fifo.dsk").string();
  EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
  return path;
}

std::string MakeSocket(const TempDir& dir) {
  const auto path = (dir.path() / "sock.dsk").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the socket file stays
  return path;
}

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedKinds : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedKinds, AreRefusedWithTheirReasonAndWithoutBlocking) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  EXPECT_EXIT(
      {
        ::alarm(10);  // a blocking open would end the child here
        DriveTable t;
        const Status loaded = t.LoadImage(1, path);
        const bool refused =
            !loaded.ok() && loaded.error() == "Cannot open file " + path + ": " + GetParam().reason;
        std::_Exit(refused && !t.DriveLoaded(1) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  DriveTable t;
  ExpectRefused(t.LoadImage(1, path), path, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedKinds,
    ::testing::Values(
        RefusedCase{"Fifo", MakeFifo, "is a FIFO"},
        RefusedCase{"Socket", MakeSocket, "is a socket"},
        RefusedCase{"CharacterDevice", [](const TempDir&) { return std::string("/dev/zero"); },
                    "is a character device"},
        RefusedCase{"Folder", [](const TempDir& d) { return d.path().string(); }, "is a directory"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

struct DetachCase {
  const char* name;
  // Does to the loaded image what another program would.
  std::function<void(const std::string& loaded, const TempDir& dir)> change;
  bool pathExistsAfter;
};

void PrintTo(const DetachCase& c, std::ostream* os) { *os << c.name; }

class DetachedImage : public ::testing::TestWithParam<DetachCase> {};

TEST_P(DetachedImage, RefusesWritesTellsOnceAndStillReads) {
  TempDir dir;
  const auto original = Pattern(4000, 1);
  const auto loaded = dir.File("loaded.dsk", original);
  DriveTable t;
  ASSERT_TRUE(t.LoadImage(0, loaded).ok());
  t.SeekTrack(0, 0, 1000);
  ASSERT_TRUE(Holds(t.WriteTrack(0, original), 4000u));  // still in place: written
  EXPECT_FALSE(t.ImageDetached(0));
  EXPECT_FALSE(t.TakeDetachedNotice(0));

  GetParam().change(loaded, dir);
  const auto atPathBefore = ReadAll(loaded);

  const auto track = Pattern(1000, 2);
  t.SeekTrack(0, 1, 1000);
  EXPECT_FALSE(t.WriteTrack(0, track).ok());
  EXPECT_TRUE(t.ImageDetached(0));
  EXPECT_TRUE(t.TakeDetachedNotice(0));
  EXPECT_FALSE(t.TakeDetachedNotice(0));
  t.SeekTrack(0, 2, 1000);
  EXPECT_FALSE(t.WriteTrack(0, track).ok());
  EXPECT_FALSE(t.TakeDetachedNotice(0));  // once per load, however many refusals

  EXPECT_EQ(fs::exists(loaded), GetParam().pathExistsAfter);
  EXPECT_EQ(ReadAll(loaded), atPathBefore);  // whatever the path names is untouched

  std::vector<std::uint8_t> back(1000);
  t.SeekTrack(0, 1, 1000);
  ASSERT_TRUE(Holds(t.ReadTrack(0, back), 1000u));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), original.begin() + 1000));

  // Loading again takes whatever is at the path now, with a notice of its own.
  const auto again = dir.File("again.dsk", Pattern(2000));
  ASSERT_TRUE(t.LoadImage(0, again).ok());
  EXPECT_FALSE(t.ImageDetached(0));
  t.SeekTrack(0, 1, 1000);
  EXPECT_TRUE(Holds(t.WriteTrack(0, track), 1000u));
  fs::remove(again);
  EXPECT_FALSE(t.WriteTrack(0, track).ok());
  EXPECT_TRUE(t.TakeDetachedNotice(0));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DetachedImage,
    ::testing::Values(
        DetachCase{"RenamedOver",
                   [](const std::string& loaded, const TempDir& dir) {
                     fs::rename(dir.File("new.dsk", Pattern(3000, 9)), loaded);
                   },
                   true},
        DetachCase{"Deleted", [](const std::string& loaded, const TempDir&) { fs::remove(loaded); },
                   false},
        DetachCase{"RenamedAway",
                   [](const std::string& loaded, const TempDir& dir) {
                     fs::rename(loaded, dir.path() / "moved.dsk");
                   },
                   false}),
    [](const ::testing::TestParamInfo<DetachCase>& info) { return info.param.name; });

TEST_F(DriveTableOnFiles, RelativePathStaysAttachedAfterTheWorkingFolderChanges) {
  const auto path = dir.File("rel.dsk", Pattern(2000));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const Status loaded = table.LoadImage(0, "rel.dsk");
  fs::current_path(fs::temp_directory_path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  table.SeekTrack(0, 1, 1000);
  EXPECT_TRUE(Holds(table.WriteTrack(0, Pattern(1000, 6)), 1000u));
  EXPECT_FALSE(table.ImageDetached(0));
  fs::current_path(before);
}
#endif

#ifdef __linux__
// /proc/self/mem writes into this process's own memory, and cannot be
// synced: after the first failed sync no write is confirmed again.
TEST_F(DriveTableOnFiles, FailedSyncRefusesFurtherWrites) {
  if (!table.LoadImage(0, "/proc/self/mem").ok()) GTEST_SKIP() << "cannot open /proc/self/mem here";
  constexpr int kLength = 1 << 16;
  // In the program's own data, which lies low enough for a track number.
  static std::array<std::uint8_t, 2 * kLength> memory;
  const auto address = reinterpret_cast<std::uintptr_t>(memory.data()) + kLength - 1;
  const auto aligned = address - address % kLength;
  const auto offset = aligned - reinterpret_cast<std::uintptr_t>(memory.data());
  if (aligned / kLength > 0x7FFF'FFFF) GTEST_SKIP() << "data lies too high for a track number";
  const std::vector<std::uint8_t> bytes = Pattern(16, 4);

  table.SeekTrack(0, static_cast<int>(aligned / kLength), kLength);
  ASSERT_TRUE(Holds(table.WriteTrack(0, bytes), 16u));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin() + static_cast<long>(offset)));
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
    table.SeekTrack(0, static_cast<int>(aligned / kLength), kLength);
    return !table.WriteTrack(0, bytes).ok();
  }));
  EXPECT_EQ(table.SyncCount(0), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(table.WriteTrack(0, bytes).ok());
  const std::optional<DriveTable::TroubleNotice> notice = table.TakeTroubleNotice(0);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->path, "/proc/self/mem");
  EXPECT_EQ(table.TakeTroubleNotice(0), std::nullopt) << "told once";
}

// A sync that fails for a real disk: the loop device under the image's file
// system has run out of room. The user hears of it once, the board at the
// next write; writes are confirmed only once synced until the disk is good
// again, and then as before.
TEST_F(DriveTableOnFiles, FailedSyncIsToldAndRetriedUntilTheDiskIsBack) {
  testing::LoopDisk disk(dir.path() / "loop");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a loop device here";
  constexpr int kLength = 4096;
  const std::string path = (disk.path() / "a.dsk").string();
  {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Pattern(4 * kLength).data()), 4 * kLength);
  }
  std::atomic<int> told{0};
  table.SetTroubleListener([&](int drive) {
    EXPECT_EQ(drive, 3);
    ++told;
  });
  ASSERT_TRUE(table.LoadImage(3, path).ok());
  disk.Fill();

  const auto write = [&](int track) {
    table.SeekTrack(3, track, kLength);
    return table.WriteTrack(3, Pattern(kLength, static_cast<unsigned>(track)));
  };
  // Taken into the cache, lost on the way out.
  ASSERT_TRUE(Holds(write(100), std::size_t{kLength}));
  table.SyncAll();
  EXPECT_EQ(told.load(), 1);
  const std::optional<DriveTable::TroubleNotice> notice = table.TakeTroubleNotice(3);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->path, path);
  EXPECT_TRUE(notice->reason.starts_with("written tracks did not reach the disk: ")) << notice->reason;
  EXPECT_GT(notice->reason.size(), std::string("written tracks did not reach the disk: ").size());

  // The board hears of it at its next write, which is not made.
  const Result<std::size_t> refused = write(101);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("earlier writes to the image did not reach stable storage: "))
      << refused.error();
  // Still no room: written, but not confirmed.
  EXPECT_FALSE(write(102).ok());
  EXPECT_EQ(told.load(), 1) << "told once, however often it fails";
  EXPECT_EQ(table.TakeTroubleNotice(3), std::nullopt);

  disk.Free();
  const std::uint64_t syncs = table.SyncCount(3);
  ASSERT_TRUE(Holds(write(5), std::size_t{kLength}));
  EXPECT_EQ(table.SyncCount(3), syncs + 1) << "synced before it was confirmed";
  ASSERT_TRUE(Holds(write(6), std::size_t{kLength}));
  table.UnloadImage(3);
  const std::vector<std::uint8_t> now = ReadAll(path);
  ASSERT_GE(now.size(), 7u * kLength);
  EXPECT_TRUE(std::equal(now.begin() + 5 * kLength, now.begin() + 6 * kLength, Pattern(kLength, 5).begin()));
  EXPECT_TRUE(std::equal(now.begin() + 6 * kLength, now.begin() + 7 * kLength, Pattern(kLength, 6).begin()));

  // A second failure is told again.
  ASSERT_TRUE(table.LoadImage(3, path).ok());
  disk.Fill();
  ASSERT_TRUE(write(200).ok());
  table.SyncAll();
  EXPECT_EQ(told.load(), 2);
  disk.Free();
  table.CloseAllImages();
}

// A full disk refuses the write itself: told once per drive until a write
// succeeds, and again when it fails after that.
TEST_F(DriveTableOnFiles, WriteRefusedByAFullDiskIsToldOnceUntilAWriteSucceeds) {
  testing::SmallTmpfs disk(dir.path() / "small", "256k");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  constexpr int kLength = 4096;
  const std::string path = (disk.path() / "a.dsk").string();
  {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Pattern(kLength).data()), kLength);
  }
  int told = 0;
  table.SetTroubleListener([&](int) { ++told; });
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  disk.Fill();
  const auto write = [&](int track) {
    table.SeekTrack(0, track, kLength);
    return table.WriteTrack(0, Pattern(kLength, 9));
  };
  const Result<std::size_t> full = write(10);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), std::strerror(ENOSPC));
  EXPECT_FALSE(write(11).ok());
  EXPECT_EQ(told, 1);
  const std::optional<DriveTable::TroubleNotice> notice = table.TakeTroubleNotice(0);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->reason, std::string("a track write failed: ") + std::strerror(ENOSPC));
  EXPECT_EQ(table.TakeTroubleNotice(0), std::nullopt);

  EXPECT_TRUE(write(0).ok()) << "a track already in the file needs no room";
  EXPECT_FALSE(write(12).ok());
  EXPECT_EQ(told, 2);
  disk.Free();
  EXPECT_TRUE(write(12).ok());
  table.CloseAllImages();
}
#endif

}  // namespace
}  // namespace dorvane
