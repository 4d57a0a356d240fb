// Faults met while the real window serves a board over a pseudo-terminal,
// each checked for what matters to the board's user: no track lost, none
// corrupted, and the program still serving.
#include <QApplication>
#include <QComboBox>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/resource.h>

#include "served_window.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Concat;
using testing::Frame;
using testing::Pattern;
using testing::ReadAll;
using testing::Writ;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTrack = kMaxTrackLength;

Bytes RandomBytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}
Bytes Receive(BoardLine& line, std::size_t n, std::chrono::milliseconds within) {
  Bytes out(n);
  out.resize(line.ReadUntil(out, BoardLine::Clock::now() + within));
  return out;
}
std::span<const std::uint8_t> TrackOf(const Bytes& image, int track, std::size_t length) {
  return std::span(image).subspan(static_cast<std::size_t>(track) * length, length);
}
bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

class Faults : public testing::ServedWindow {
 protected:
  // The user picks a line in the port box, as in the window.
  void ChoosePort(const QString& name) {
    if (form->ComPorts->findText(name) < 0) form->ComPorts->addItem(name);
    const int index = form->ComPorts->findText(name);
    form->ComPorts->setCurrentIndex(index);
    emit form->ComPorts->activated(index);
  }
};

// The board's end of the line goes away after part of a WRIT frame, while the
// server waits for the rest: the track is not written, the program goes on
// without a word, and serves the line the user picks next.
TEST_F(Faults, PortThatVanishesInTheMiddleOfAWriteFrame) {
  StartServing();
  const std::string path = Load(0, Pattern(20 * kTrack, 5));
  const Bytes before = ReadAll(path);
  const Bytes frame = Frame(Pattern(kTrack, 77));

  const Bytes goAhead = AsBoard([&] {
    line->Write(Writ(0, 3, kTrack));
    Bytes reply = Receive(*line, kBlockSize, 1000ms);
    line->Write(std::span(frame).first(1500));
    std::this_thread::sleep_for(100ms);  // the server has taken part of the frame
    pty.ReleaseSlave();
    pty.CloseMaster();
    return reply;
  });
  ASSERT_EQ(goAhead, Block(kWrit, 0, 0));
  line.reset();
  board.reset();
  Serve(300);
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_FALSE(form->port.IsOpen());
  EXPECT_TRUE(form->Timer1.isActive());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(form->drives.DriveLoaded(0));

  testing::PtyPair next;
  ASSERT_TRUE(next.ok());
  FdBoardLine nextLine(next.master());
  BoardClient nextBoard(nextLine);
  ChoosePort(next.portName());
  ASSERT_TRUE(form->port.IsOpen());
  const Bytes track = Pattern(kTrack, 78);
  Bytes readBack(kTrack);
  const auto [wrote, read] = AsBoard([&] {
    const Exchange w = nextBoard.WriteTrack(0, 3, track);
    return std::pair(w, nextBoard.ReadTrack(0, 3, readBack));
  });
  ASSERT_TRUE(wrote.ok()) << OutcomeName(wrote.outcome) << " status " << wrote.value;
  ASSERT_TRUE(read.ok()) << OutcomeName(read.outcome);
  EXPECT_EQ(readBack, track);
  Bytes expected = before;
  std::copy(track.begin(), track.end(), expected.begin() + 3 * kTrack);
  EXPECT_EQ(ReadAll(path), expected);
}

#ifdef RLIMIT_FSIZE
// The image's file system takes only part of a track, as a full disk would:
// a file-size limit in a child process of this test, past which writes come
// back short (the signal it would raise is ignored, as the program does).
class ImageFileSystemFull : public Faults {
 protected:
  // Runs in the child; 0 when all was as it must be.
  int WriteThatOnlyPartlyFits() {
    constexpr std::size_t kFits = 500;
    StartServing();
    const std::string path = Load(1, Pattern(10 * kTrack, 6));
    const Bytes before = ReadAll(path);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + kFits, before.size() + kFits};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;

    const Bytes track = Pattern(kTrack, 60);
    Bytes readBack(kTrack);
    const auto [wrote, read] = AsBoard([&] {
      // Track 10 lies just past the end: the file must grow.
      const Exchange w = board->WriteTrack(1, 10, track);
      return std::pair(w, board->ReadTrack(1, 2, readBack));
    });
    Bytes expected = before;
    expected.insert(expected.end(), track.begin(), track.begin() + kFits);
    const bool status3 = wrote.outcome == Outcome::kWriteFailed && wrote.value == 3;
    const bool stillServed = read.ok() && Same(readBack, TrackOf(before, 2, kTrack));
    const bool onlyTheFittedBytes = ReadAll(path) == expected;
    std::fprintf(stderr, "status 3: %d, still served: %d, only the fitted bytes: %d\n", status3,
                 stillServed, onlyTheFittedBytes);
    return status3 && stillServed && onlyTheFittedBytes ? 0 : 1;
  }
};

TEST_F(ImageFileSystemFull, BoardGetsStatusThreeAndOnlyTheBytesThatFitChange) {
  // The child runs this test afresh rather than a copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(WriteThatOnlyPartlyFits()), ::testing::ExitedWithCode(0), "");
}
#endif

// Bytes that are no valid block, between valid exchanges: nothing answers
// them, nothing is written, and the first block after a quiet gap is served.
TEST_F(Faults, GarbageBetweenValidBlocksOnTheLine) {
  StartServing();
  const Bytes image0 = Pattern(20 * kTrack, 7);
  const Bytes image1 = Pattern(20 * kTrack, 8);
  const std::string path0 = Load(0, image0);
  const std::string path1 = Load(1, image1);

  std::mt19937 rng(11);
  const Bytes shortFrame = Frame(Pattern(60, 9));
  Bytes badSum = Writ(1, 4, 60);
  badSum[9] = static_cast<std::uint8_t>(badSum[9] + 8);  // the sum plus 0x0800
  const Bytes lone = Writ(1, 4, 60);
  const std::vector<std::pair<const char*, Bytes>> garbage = {
      {"random bytes", RandomBytes(97, rng)},
      // A whole WRIT and its frame, three bytes out of step: never acted on.
      {"WRIT out of step", Concat({RandomBytes(3, rng), Writ(0, 4, 60), shortFrame})},
      {"WRIT whose checksum is 0x0800 too high", Concat({badSum, shortFrame})},
      {"nine bytes of a WRIT", Bytes(lone.begin(), lone.begin() + 9)},
      {"a frame no WRIT announced", shortFrame},
      {"WSTA from the board", Block(kWsta, 0, 0)},
  };
  // Each of them drains at ten bytes a tick; the quiet gap follows that.
  constexpr auto kDrainAndQuiet = 600ms;

  std::vector<std::string> problems;
  AsBoard([&] {
    Bytes track(kTrack);
    int n = 0;
    for (const auto& [name, bytes] : garbage) {
      line->Write(bytes);
      const Bytes answered = Receive(*line, 1, kDrainAndQuiet);
      if (!answered.empty()) problems.push_back(std::string(name) + ": answered");
      const int t = n++ % 20;
      if (!board->ReadTrack(0, t, track).ok() || !Same(track, TrackOf(image0, t, kTrack)))
        problems.push_back(std::string(name) + ": the next READ was not served right");
      const Exchange stat = board->Stat(1, 1, t);
      if (!stat.ok() || stat.value != 0b11)
        problems.push_back(std::string(name) + ": the next STAT was not served right");
    }
    return 0;
  });
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(ReadAll(path0), image0);
  EXPECT_EQ(ReadAll(path1), image1);
}

// Seeded random READ and WRIT exchanges on several drives, of several track
// lengths, over the real line; at the end the files agree with a model of
// the images byte for byte. DORVANE_LONG_RUN_EXCHANGES sets a longer run (at
// about a hundred a second), DORVANE_LONG_RUN_SEED another seed.
TEST_F(Faults, LongRandomRunAgreesWithAModelOfTheImages) {
  auto fromEnvironment = [](const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
  };
  const auto exchanges = static_cast<int>(fromEnvironment("DORVANE_LONG_RUN_EXCHANGES", 300));
  const auto seed = static_cast<unsigned>(fromEnvironment("DORVANE_LONG_RUN_SEED", 20240612));
  SCOPED_TRACE("seed " + std::to_string(seed));

  StartServing();
  constexpr int kDrives = 3;
  constexpr std::size_t kImageSize = 40 * kTrack;
  std::array<Bytes, kDrives> model;
  std::array<std::string, kDrives> paths;
  for (int d = 0; d < kDrives; ++d) {
    model[d] = Pattern(kImageSize, static_cast<unsigned>(d) + 20);
    paths[d] = Load(d, model[d]);
  }
  constexpr std::array<std::size_t, 6> kLengths = {0, 1, 256, 1000, 4383, 4384};

  std::string failure;
  int writes = 0;
  AsBoard(
      [&] {
        std::mt19937 rng(seed);
        Bytes data;
        for (int i = 0; i < exchanges && failure.empty(); ++i) {
          const int d = static_cast<int>(rng() % kDrives);
          const std::size_t length = kLengths[rng() % kLengths.size()];
          const int tracks = length == 0 ? 4096 : static_cast<int>(kImageSize / length);
          const int t = static_cast<int>(rng() % static_cast<unsigned>(std::min(tracks, 4096)));
          data.resize(length);
          const std::string what = "exchange " + std::to_string(i) + " drive " + std::to_string(d) +
                                   " track " + std::to_string(t) + " length " +
                                   std::to_string(length);
          if (rng() % 2 == 0) {
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            const Exchange e = board->WriteTrack(d, t, data);
            if (!e.ok()) {
              failure = "WRIT " + what + ": " + std::string(OutcomeName(e.outcome));
              break;
            }
            std::copy(data.begin(), data.end(),
                      model[d].begin() + static_cast<std::ptrdiff_t>(t * length));
            ++writes;
          } else {
            const Exchange e = board->ReadTrack(d, t, data);
            if (!e.ok() || !Same(data, TrackOf(model[d], t, length)))
              failure = "READ " + what + ": " +
                        (e.ok() ? "wrong data" : std::string(OutcomeName(e.outcome)));
          }
        }
        return 0;
      },
      60000 + exchanges * 100);
  EXPECT_EQ(failure, "");
  for (int d = 0; d < kDrives; ++d)
    EXPECT_TRUE(ReadAll(paths[d]) == model[d]) << "drive " << d << " differs from the model";
  EXPECT_GT(writes, exchanges / 4);
}

}  // namespace
}  // namespace dorvane
