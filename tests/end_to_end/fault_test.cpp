// Faults met while the real window serves a board over a pseudo-terminal,
// each checked for what matters to the board's user: no track lost, none
// corrupted, and the program still serving.
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "served_window.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::AnswerModals;
using testing::Block;
using testing::Concat;
using testing::Frame;
using testing::Pattern;
using testing::RunUntil;
using testing::ReadAll;
using testing::Receive;
using testing::Stat;
using testing::StatAnswer;
using testing::Writ;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTrack = kMaxTrackLength;

Bytes RandomBytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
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
    QComboBox* ports = Control<QComboBox>("ComPorts");
    if (ports->findText(name) < 0) ports->addItem(name);
    const int index = ports->findText(name);
    ports->setCurrentIndex(index);
    emit ports->activated(index);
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
  EXPECT_FALSE(session->PortOpen());
  EXPECT_TRUE(session->AwaitingPort());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(session->drives().DriveLoaded(0));

  testing::PtyPair next;
  ASSERT_TRUE(next.ok());
  FdBoardLine nextLine(next.master());
  BoardClient nextBoard(nextLine);
  ChoosePort(next.portName());
  ASSERT_TRUE(session->PortOpen());
  const Bytes track = Pattern(kTrack, 78);
  Bytes readBack(kTrack);
  const auto [wrote, read] = AsBoard([&] {
    const BoardExchange w = nextBoard.WriteTrack(0, 3, track);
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

    // The user is told once, with the system's reason.
    QStringList reports;
    AnswerModals report([&](QWidget& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        reports << box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    const Bytes track = Pattern(kTrack, 60);
    Bytes readBack(kTrack);
    const auto [wrote, read] = AsBoard([&] {
      // Track 10 lies just past the end: the file must grow.
      const BoardExchange w = board->WriteTrack(1, 10, track);
      return std::pair(w, board->ReadTrack(1, 2, readBack));
    });
    Bytes expected = before;
    expected.insert(expected.end(), track.begin(), track.begin() + kFits);
    const bool status3 = wrote.outcome == Outcome::kWriteFailed && wrote.value == 3;
    const bool stillServed = read.ok() && Same(readBack, TrackOf(before, 2, kTrack));
    const bool onlyTheFittedBytes = ReadAll(path) == expected;
    Serve(200);
    const bool toldOnce =
        reports == QStringList{QString::fromStdString("Disk 1: " + path + ": a track write failed: ") +
                               QString::fromLocal8Bit(std::strerror(EFBIG)) + "."};
    std::fprintf(stderr, "status 3: %d, still served: %d, only the fitted bytes: %d, told once: %d (%s)\n",
                 status3, stillServed, onlyTheFittedBytes, toldOnce, qUtf8Printable(reports.join(" | ")));
    return status3 && stillServed && onlyTheFittedBytes && toldOnce ? 0 : 1;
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
  // Each is taken as it arrives; a partial block is dropped after 10 ms of
  // quiet, which the board's own time-out covers many times over.
  constexpr auto kDrainAndQuiet = 200ms;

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
      const BoardExchange stat = board->Stat(1, 1, t);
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
// the images byte for byte. DORVANE_LONG_RUN_EXCHANGES sets a longer run,
// DORVANE_LONG_RUN_SEED another seed.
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
            const BoardExchange e = board->WriteTrack(d, t, data);
            if (!e.ok()) {
              failure = "WRIT " + what + ": " + std::string(OutcomeName(e.outcome));
              break;
            }
            std::copy(data.begin(), data.end(),
                      model[d].begin() + static_cast<std::ptrdiff_t>(t * length));
            ++writes;
          } else {
            const BoardExchange e = board->ReadTrack(d, t, data);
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

// The port goes away (an adapter unplugged, the board simulator restarted)
// and comes back under the same name: it is served again with nothing for the
// user to do, and no dialog says anything about it.
TEST_F(Faults, PortLostAndBackUnderTheSameNameIsServedAgainUnasked) {
  testing::PortLink link(images.path() / "board");
  link.PointAt(pty);
  ASSERT_TRUE(SaveWindowSettings({.port = {.comName = link.portName(), .baudIndex = 1}}).ok());
  Start();
  ASSERT_TRUE(session->PortOpen());
  pty.ReleaseSlave();
  Load(0, Pattern(1000));
  ASSERT_TRUE(AsBoard([&] { return board->Stat(0, 0, 0); }).ok());

  AnswerModals dialogs([](QWidget& dialog) { dialog.close(); });
  board.reset();
  line.reset();
  // The name goes first: another pty may get the old one's number.
  link.Remove();
  pty.CloseMaster();
  ASSERT_TRUE(RunUntil([&] { return !session->PortOpen(); }));
  Serve(500);  // lost for a while: tries fail quietly

  testing::PtyPair back;
  ASSERT_TRUE(back.ok());
  link.PointAt(back);
  QElapsedTimer clock;
  clock.start();
  // Tried once a second: back within about two, with room for a slow machine.
  ASSERT_TRUE(RunUntil([&] { return session->PortOpen(); }, 5000));
  std::printf("served again %lld ms after the port came back\n",
              static_cast<long long>(clock.elapsed()));
  back.ReleaseSlave();
  FdBoardLine backLine(back.master());
  BoardClient backBoard(backLine);
  const BoardExchange e = AsBoard([&] { return backBoard.Stat(0, 0, 0); });
  ASSERT_TRUE(e.ok()) << OutcomeName(e.outcome);
  EXPECT_EQ(e.value, 1);
  EXPECT_EQ(dialogs.dialogs, 0);
  EXPECT_EQ(form->portName(), link.portName());
}

// Resident memory of this process, which is the program under test.
long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A megabyte of garbage as fast as the line takes it: memory stays bounded,
// and once the garbage ends and the quiet that restores framing has passed,
// the board is answered at once.
TEST_F(Faults, FloodOfGarbageLeavesMemoryBoundedAndServingResumesAtOnce) {
  StartServing();
  Load(0, Pattern(1000));
  ASSERT_TRUE(AsBoard([&] { return board->Stat(0, 0, 0); }).ok());
  const Bytes garbage = testing::RandomBytes(1 << 20, 99);
  const long before = ResidentBytes();
  long peak = before;

  struct Result {
    bool written = false;
    Bytes answer;
    std::chrono::microseconds sinceEnd{};
    int tries = 0;
  };
  auto flood = std::async(std::launch::async, [&] {
    Result r;
    r.written = line->Write(garbage);
    const auto end = BoardLine::Clock::now();
    // A STAT after the quiet gap, again after each try that gets nothing (a
    // try can still meet the garbage's tail, when the program is a little
    // behind the line).
    while (r.answer.size() < kBlockSize && BoardLine::Clock::now() - end < 5s) {
      std::this_thread::sleep_for(15ms);
      ++r.tries;
      line->Write(Stat(0, 0));
      r.answer = Receive(*line, kBlockSize, 20ms);
    }
    r.sinceEnd = std::chrono::duration_cast<std::chrono::microseconds>(BoardLine::Clock::now() - end);
    return r;
  });
  RunUntil([&] {
    peak = std::max(peak, ResidentBytes());
    return flood.wait_for(0s) == std::future_status::ready;
  }, 30000);
  const Result r = flood.get();

  std::printf("STAT answered %.1f ms after the garbage ended (%d tries); resident memory grew by "
              "%ld kB at most\n",
              static_cast<double>(r.sinceEnd.count()) / 1000.0, r.tries, (peak - before) / 1024);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.answer, StatAnswer(1));
  // The goal is 50 ms; a timing figure only, with a bound a busy machine meets.
  EXPECT_LT(r.sinceEnd, 2s);
  EXPECT_LT(peak - before, 16L << 20);
}

}  // namespace
}  // namespace dorvane
