// A consistent reader of an image that the drive table writes meanwhile, on
// real files: whatever the writes, each written range comes out of the read
// as the file held it at one moment, before the write or after it.
#include "drive_service/write_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "drive_service/drive_table.h"
#include "outcome_testing.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using testing::Holds;
using testing::Pattern;
using testing::ReadAll;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 64 * 1024;

struct TrackWrite {
  int track;
  int length;
  bool before;  // read as it was before the write, else as after it
};

struct GateCase {
  const char* name;
  std::size_t fileSize;
  std::size_t firstChunk;  // read before the writes: the reader's place
  std::size_t chunk;       // the rest is read in chunks of this size
  std::vector<TrackWrite> writes;
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

std::unique_ptr<ConsistentImageReader> OpenReader(const std::string& path) {
  Result<std::unique_ptr<ConsistentImageReader>> opened = ConsistentImageReader::Open(path);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error();
    return nullptr;
  }
  return std::move(opened).value();
}

// Reads in chunks of the given size until the end or a failure.
Bytes ReadRest(ConsistentImageReader& reader, std::size_t chunk) {
  Bytes out;
  Bytes buffer(chunk);
  for (Result<std::size_t> got = reader.ReadNext(buffer); got.ok() && *got > 0; got = reader.ReadNext(buffer))
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
  return out;
}

class ConsistentRead : public ::testing::TestWithParam<GateCase> {};

TEST_P(ConsistentRead, EveryWrittenRangeIsAsAtOneMomentBeforeOrAfterItsWrite) {
  const GateCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("a.dsk", Pattern(c.fileSize, 1));
  DriveTable table;
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  auto reader = OpenReader(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), static_cast<std::int64_t>(c.fileSize));

  Bytes read(c.firstChunk);
  ASSERT_TRUE(Holds(reader->ReadNext(read), c.firstChunk));
  ASSERT_EQ(reader->position(), static_cast<std::int64_t>(c.firstChunk));

  // The file at every moment: before the first write, then after each.
  std::vector<Bytes> moments{ReadAll(path)};
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    const TrackWrite& w = c.writes[i];
    table.SeekTrack(0, w.track, w.length);
    const Bytes track(static_cast<std::size_t>(w.length), static_cast<std::uint8_t>(0xA0 + i));
    ASSERT_TRUE(Holds(table.WriteTrack(0, track), track.size()));
    moments.push_back(ReadAll(path));
  }
  const Bytes rest = ReadRest(*reader, c.chunk);
  read.insert(read.end(), rest.begin(), rest.end());
  ASSERT_EQ(read.size(), c.fileSize);

  const Bytes original = moments.front();
  std::vector<bool> written(c.fileSize);
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    const TrackWrite& w = c.writes[i];
    SCOPED_TRACE("write " + std::to_string(i) + ": track " + std::to_string(w.track) + " of " +
                 std::to_string(w.length));
    const std::size_t begin = static_cast<std::size_t>(w.track) * static_cast<std::size_t>(w.length);
    if (begin >= c.fileSize) continue;  // past what is read
    const std::size_t end = std::min(begin + static_cast<std::size_t>(w.length), c.fileSize);
    const auto asAt = [&](std::size_t moment) {
      return moments[moment].size() >= end &&
             std::equal(read.begin() + static_cast<long>(begin), read.begin() + static_cast<long>(end),
                        moments[moment].begin() + static_cast<long>(begin));
    };
    // Moments up to i are before this write, from i + 1 on after it.
    bool before = false, after = false;
    for (std::size_t m = 0; m < moments.size(); ++m)
      if (asAt(m)) (m <= i ? before : after) = true;
    EXPECT_TRUE(before || after) << "the range is not as the file held it at any one moment";
    EXPECT_EQ(before, w.before);
    EXPECT_EQ(after, !w.before);
    for (std::size_t b = begin; b < end; ++b) written[b] = true;
  }
  for (std::size_t b = 0; b < c.fileSize; ++b) {
    if (!written[b]) {
      ASSERT_EQ(read[b], original[b]) << "at " << b;
    }
  }
}

// The place is 65536, the first chunk's end, unless a case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Writes, ConsistentRead,
    ::testing::Values(
        GateCase{"StraddlingIsReadAsBefore", 140000, kChunk, kChunk, {{21, 3000, true}}},
        GateCase{"WhollyAfterIsReadAsAfter", 140000, kChunk, kChunk, {{22, 3000, false}}},
        GateCase{"StartingAtThePlaceIsAfter", 140000, kChunk, kChunk, {{16, 4096, false}}},
        GateCase{"EndingAtThePlaceIsBefore", 140000, kChunk, kChunk, {{15, 4096, true}, {0, 4384, true}}},
        GateCase{"TheOldestOfSeveralStraddlingWritesWins", 140000, kChunk, kChunk,
                 {{21, 3000, true}, {21, 3000, true}, {21, 3000, true}}},
        GateCase{"StraddlingWritesOfDifferentLengths", 140000, kChunk, kChunk,
                 {{21, 3000, true}, {14, 4384, true}, {16, 4000, true}, {34, 2048, false}}},
        // [65580, 66673) lies after the place but reaches past the bytes kept
        // for [63000, 66000): it is kept whole too.
        GateCase{"AWriteAcrossTheEndOfKeptBytes", 140000, kChunk, kChunk,
                 {{21, 3000, true}, {60, 1093, true}, {67, 1000, false}}},
        GateCase{"AfterThenStraddledAgain", 140000, kChunk, kChunk,
                 {{22, 3000, false}, {21, 3000, true}, {22, 3000, false}}},
        GateCase{"KeptBytesOutlastShortChunks", 140000, kChunk, 100, {{21, 3000, true}, {22, 3000, false}}},
        GateCase{"ThePlaceMidTrack", 140000, 1000, kChunk, {{0, 4384, true}, {1, 4384, false}}},
        GateCase{"NotYetStartedReadsEverythingAfter", 140000, 0, kChunk, {{0, 4384, false}, {30, 4384, false}}},
        // Kept bytes past the end are never read; a write past it not at all.
        GateCase{"StraddlingTheEnd", 65800, kChunk, kChunk, {{21, 3000, true}, {30, 3000, false}}},
        GateCase{"WhollyAfterAcrossTheEnd", 70000, kChunk, kChunk, {{23, 3000, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsistentReadLimits, WritesOverlappingFurtherThanCanBeKeptFailTheRead) {
  TempDir dir;
  const std::string path = dir.File("a.dsk", Pattern(140000, 1));
  DriveTable table;
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  auto reader = OpenReader(path);
  ASSERT_TRUE(reader);
  Bytes chunk(kChunk);
  ASSERT_TRUE(Holds(reader->ReadNext(chunk), kChunk));
  // Each reaches past the end of the bytes kept for the one before.
  const std::pair<int, int> chain[] = {{21, 3000}, {15, 4384}, {16, 4383}};
  for (const auto& [track, length] : chain) {
    table.SeekTrack(0, track, length);
    ASSERT_TRUE(Holds(table.WriteTrack(0, Bytes(static_cast<std::size_t>(length), 0xEE)),
                      static_cast<std::size_t>(length)));
  }
  // A failure, not the end of the file, and the same at every call after.
  const Result<std::size_t> failed = reader->ReadNext(chunk);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(reader->ReadNext(chunk).error(), failed.error());
  EXPECT_EQ(reader->position(), static_cast<std::int64_t>(kChunk));
}

TEST(ConsistentReadLimits, AFileThatShrankFailsTheRead) {
  TempDir dir;
  const std::string path = dir.File("a.dsk", Pattern(100000, 1));
  auto reader = OpenReader(path);
  ASSERT_TRUE(reader);
  std::filesystem::resize_file(path, 70000);
  Bytes chunk(kChunk);
  EXPECT_TRUE(Holds(reader->ReadNext(chunk), kChunk));
  const Result<std::size_t> failed = reader->ReadNext(chunk);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the file shrank while it was read");
  EXPECT_LT(reader->position(), reader->size());
}

// Each reader has a place of its own; a closed one is left out of later
// writes; the gate is found through any name of the file.
TEST(ConsistentReadLimits, ReadersOfOneFileEachHaveTheirOwnPlace) {
  TempDir dir;
  const std::string path = dir.File("a.dsk", Pattern(140000, 1));
  const Bytes original = Pattern(140000, 1);
  std::string other = path;
#ifndef _WIN32
  other = (dir.path() / "link.dsk").string();
  std::filesystem::create_hard_link(path, other);
#endif
  DriveTable table;
  ASSERT_TRUE(table.LoadImage(0, path).ok());
  auto ahead = OpenReader(other);
  auto behind = OpenReader(path);
  auto closed = OpenReader(path);
  ASSERT_TRUE(ahead && behind && closed);
  Bytes first(kChunk);
  ASSERT_TRUE(Holds(ahead->ReadNext(first), kChunk));
  ASSERT_TRUE(Holds(closed->ReadNext(first), kChunk));
  closed.reset();

  table.SeekTrack(0, 21, 3000);  // [63000, 66000): across the place of ahead
  const Bytes track(3000, 0x5A);
  ASSERT_TRUE(Holds(table.WriteTrack(0, track), track.size()));

  const Bytes rest = ReadRest(*ahead, kChunk);
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + (66000 - kChunk), original.begin() + kChunk));
  const Bytes all = ReadRest(*behind, kChunk);
  ASSERT_EQ(all.size(), original.size());
  EXPECT_TRUE(std::equal(track.begin(), track.end(), all.begin() + 63000));
}

TEST(ConsistentReadLimits, OpensForReadingOnlyAndRefusesWhatIsNoImage) {
  TempDir dir;
  EXPECT_FALSE(ConsistentImageReader::Open((dir.path() / "none.dsk").string()).ok());
  EXPECT_FALSE(ConsistentImageReader::Open(dir.path().string()).ok());
#ifndef _WIN32
  // A file nobody may write can still be read.
  const std::string path = dir.File("ro.dsk", Pattern(5000, 2));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  auto reader = OpenReader(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadRest(*reader, kChunk), Pattern(5000, 2));
#endif
}

}  // namespace
}  // namespace dorvane
