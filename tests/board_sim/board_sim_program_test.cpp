// The dorvane-board-sim program as its user meets it: its arguments and exit
// codes, its header and report, the progress line on a terminal, the drive
// check before a read or write, and scripts on one line. The far end of the
// line is played here on a real pseudo-terminal, with the wire bytes Dorvane
// answers with.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <thread>

#include "board_sim/scenarios.h"
#include "pty_pair.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PtyPair;
using testing::TempDir;

const QString kProgram = QStringLiteral(BOARD_SIM_PATH);

struct SimRun {
  // Tests compare this with the program's codes: 0 good, 2 time-out, 4 not run or bad arguments.
  int exitCode = -1;   // -1: did not end in time
  std::string output;  // standard output, then standard error
};

// Takes the process from the caller, so that a test can redirect its channels before the start.
// After 30 seconds the program is killed, and the result keeps -1 and no output.
SimRun RunToEnd(QProcess& sim, const QStringList& args, const QByteArray& input = {}) {
  sim.start(kProgram, args);
  if (!input.isEmpty()) sim.write(input);
  // Closes standard input once the text is written. A script read from "-" ends only at end of
  // file, so without this the program would wait for more lines.
  sim.closeWriteChannel();
  SimRun run;
  if (!sim.waitForFinished(30000)) {
    sim.kill();
    sim.waitForFinished();
    return run;
  }
  run.output = (sim.readAllStandardOutput() + sim.readAllStandardError()).toStdString();
  run.exitCode = sim.exitCode();
  return run;
}

SimRun RunToEnd(const QStringList& args, const QByteArray& input = {}) {
  QProcess sim;
  return RunToEnd(sim, args, input);
}

// Dorvane's side of the line: "STAT" gets the mask of the moment, "READ" a
// frame of a pattern; counts what came.
class FarEnd {
 public:
  // The thread starts in the body, when every member it uses has been initialised. The descriptor
  // is borrowed: the caller keeps it open until this object is gone and closes it itself.
  explicit FarEnd(int fd, std::uint16_t mask) : mask(mask), fd_(fd) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FarEnd() {
    // The idle loop looks at stop_ at least every 20 ms, the limit of its poll, so the join is
    // short.
    stop_ = true;
    thread_.join();
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Atomic because the test changes the mask and reads the counts while the thread is serving.
  std::atomic<std::uint16_t> mask;
  std::atomic<int> stats{0};
  std::atomic<int> reads{0};

 private:
  void Serve() {
    Bytes pending;
    std::uint8_t buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // With the other side closed, poll can report a hang-up without POLLIN. That is taken as a
      // failed read, and the pause below keeps the loop from spinning, since poll would return at
      // once each time.
      const ssize_t n = (p.revents & POLLIN) ? ::read(fd_, buffer, sizeof buffer) : -1;
      if (n <= 0) {
        std::this_thread::sleep_for(10ms);  // no one on the other side yet
        continue;
      }
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= kBlockSize) {
        CommandBlock block;
        std::copy_n(pending.begin(), kBlockSize, block.bytes.begin());
        if (!block.Valid()) {
          // Drops a single byte and tries again, so the search finds the next valid block wherever
          // it begins after stray bytes. Dropping a whole block's length could step over the start
          // of a good one.
          pending.erase(pending.begin());
          continue;
        }
        pending.erase(pending.begin(), pending.begin() + kBlockSize);
        if (block.Is(kStat)) {
          ++stats;
          Send(testing::Stat(0, mask));
        } else if (block.Is(kRead)) {
          // Counted before the frame is sent, so a simulator that has received its last answer
          // can't end before the count includes it.
          ++reads;
          // param2 is the length asked for and the track number seeds the pattern, so frames of
          // different tracks differ.
          Send(testing::Frame(testing::Pattern(block.param2(), TrackOf(block.param1()))));
        }
      }
    }
  }
  // A write may take only part of the bytes, or none when the descriptor is non-blocking and the
  // buffer is full; it goes on from where it stopped after waiting for room.
  void Send(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The simulator on --port, the pty's slave; the far end on its master.
class OnAPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(line.ok()); }
  QStringList Port() const { return {"--port", line.portName()}; }
  // Port gives no --baud, so the header must show the program's default speed.
  std::string Description() const {
    return "on " + line.portName().toStdString() + " at 460800 baud";
  }

  PtyPair line;
};

TEST(BoardSimProgram, HelpAndEveryBadArgumentExitCode) {
  const SimRun help = RunToEnd({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output, HasSubstr("Exit status"));

  TempDir dir;
  // The unknown word is on the second line, which the error must name as "bad.txt:2".
  const std::string badScript =
      dir.File("bad.txt", Bytes{'s', 't', 'a', 't', '\n', 'f', 'l', 'y', '\n'});
  struct Case {
    QStringList args;
    const char* says;
  };
  // Each row breaks one rule and gives a part of the message expected. Two limits depend on the
  // scenario: stat takes drives up to 255, read only up to 15. The raw arguments are joined before
  // their digits are counted, so "52" and "4" make three digits.
  const Case cases[] = {
      {{"stat", "--pty", "--bogus"}, "Unknown option 'bogus'"},
      {{"stat", "--pty", "--drive"}, "Missing value after '--drive'"},
      {{"--pty"}, "no scenario given"},
      {{"fly", "--pty"}, "unknown scenario \"fly\""},
      {{"stat", "--pty", "extra"}, "unexpected argument \"extra\""},
      {{"stat"}, "give either --port NAME or --pty"},
      {{"stat", "--pty", "--port", "ttyS0"}, "give either --port NAME or --pty"},
      {{"stat", "--pty", "--drive", "256"}, "--drive must be a number from 0 to 255"},
      {{"read", "--pty", "--drive", "16", "--tracks", "0", "--length", "1"},
       "--drive must be a number from 0 to 15"},
      {{"stat", "--pty", "--repeat", "many"}, "--repeat must be a number"},
      {{"stat", "--pty", "--wait", "-1"}, "--wait must be a number"},
      {{"stat", "--port", "ttyS0", "--baud", "0"}, "--baud must be a number"},
      {{"read", "--pty"}, "read needs --tracks A-B and --length L"},
      {{"read", "--pty", "--tracks", "9-3", "--length", "1"}, "--tracks must be A-B"},
      {{"read", "--pty", "--tracks", "0", "--length", "65536"}, "--length must be a number"},
      {{"stat", "--pty", "--tracks", "0-3"}, "--tracks is not for stat"},
      {{"write", "--pty", "--tracks", "0", "--length", "1", "--reference", "x"},
       "--reference is not for write"},
      {{"stat", "--pty", "--wait-loaded"}, "--wait-loaded is for read and write"},
      {{"read", "--pty", "--tracks", "0", "--length", "1", "--reference", "/nonexistent/ref"},
       "cannot open /nonexistent/ref"},
      {{"raw", "--pty", "52", "4"}, "raw: an odd number of hex digits (3) in \"524\""},
      {{"raw", "--pty", "52", "4g"}, "raw: not a hex digit: 'g' in \"4g\""},
      {{"raw", "--pty", ","}, "raw: no bytes given"},
      {{"stat", "--port", "/nonexistent/tty"}, "cannot open /nonexistent/tty"},
      {{"--pty", "--script", "/nonexistent/script"}, "cannot open the script /nonexistent/script"},
      {{"--pty", "--script", QString::fromStdString(badScript)},
       "bad.txt:2: unknown scenario \"fly\""},
      {{"stat", "--pty", "--script", "x"}, "with --script the scenarios come from the script"},
      {{"--pty", "--script", "x", "--drive", "1"},
       "with --script, --drive goes on the script's lines"},
  };
  for (const Case& c : cases) {
    const SimRun run = RunToEnd(c.args);
    SCOPED_TRACE(c.args.join(' ').toStdString());
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
    EXPECT_THAT(run.output, Not(HasSubstr("pty:")));  // stopped before opening a line
  }
}

// Two tracks three times over make 6 exchanges. The "STAT" that checks the drive beforehand is not
// among them when it succeeds.
TEST_F(OnAPort, ReadShowsItsRepeatCountAndOffATerminalPrintsOnlyTheReport) {
  FarEnd dorvane(line.master(), 0x0001);
  const SimRun run =
      RunToEnd(Port() + QStringList{"read", "--tracks", "0-1", "--length", "64", "--repeat", "3"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(run.output, ::testing::StartsWith("read: drive 0, tracks 0-1, length 64, repeat 3, " +
                                                Description() + "\n"));
  EXPECT_THAT(run.output, HasSubstr("exchanges 6, mismatches 0, time-outs 0\n"));
  EXPECT_THAT(run.output, HasSubstr("result: good\n"));
  EXPECT_EQ(run.output.find('\r'), std::string::npos);
  EXPECT_EQ(dorvane.reads, 6);
}

TEST_F(OnAPort, OnATerminalAProgressLineCountsTheExchanges) {
  FarEnd dorvane(line.master(), 0x0001);
  PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  QProcess sim;
  // Only standard output goes to the terminal, so run.output holds just the error text here, and
  // the screen is read from the pty's master.
  sim.setStandardOutputFile(QString::fromStdString(terminal.slavePath()));
  const SimRun run =
      RunToEnd(sim, Port() + QStringList{"read", "--tracks", "0-4", "--length", "64"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Read after the program has ended, from what the pty kept. The expected lines end in a bare
  // "\n", so this terminal must not turn it into "\r\n".
  const Bytes shown = terminal.Receive(1 << 16, 1s);
  const std::string screen(shown.begin(), shown.end());
  EXPECT_THAT(screen, HasSubstr("\rread: 1/5 exchanges, 0 mismatches, 0 time-outs"));
  // The line is wiped before the report, which stays as it is off a terminal.
  EXPECT_THAT(screen, HasSubstr(" \rexchanges 5, mismatches 0, time-outs 0\n"));
  EXPECT_THAT(screen, HasSubstr("result: good\n"));
}

// Mask 0x0001 has only drive 0's bit set; drive 1 would need 0x0002. Each scenario sends one
// "STAT" and stops there, which gives 2 stats and no reads.
TEST_F(OnAPort, ReadOrWriteOfAnEmptyDriveSaysSoAndDoesNotRun) {
  FarEnd dorvane(line.master(), 0x0001);
  for (const char* scenario : {"read", "write"}) {
    const SimRun run = RunToEnd(
        Port() + QStringList{scenario, "--drive", "1", "--tracks", "0-3", "--length", "64"});
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_THAT(run.output, HasSubstr("drive 1 holds no image (STAT mask 0x0001)"));
    EXPECT_THAT(run.output, HasSubstr("result: not run"));
  }
  EXPECT_EQ(dorvane.stats, 2);
  EXPECT_EQ(dorvane.reads, 0);
}

// No FarEnd is made, so nothing answers on the master. Of the 80 tracks asked for none is tried:
// the unanswered "STAT" is the one exchange counted, and the run ends with the time-out code
// instead of 4.
TEST_F(OnAPort, NoAnswerToTheDriveCheckIsATimeOut) {
  const SimRun run = RunToEnd(
      Port() + QStringList{"read", "--tracks", "0-79", "--length", "64", "--timeout", "200"});
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\"STAT\" before the read: time-out (0 of 10 bytes came)"));
  EXPECT_THAT(run.output, HasSubstr("exchanges 1, mismatches 0, time-outs 1"));
}

TEST_F(OnAPort, WaitLoadedWaitsUntilTheDriveHoldsAnImage) {
  FarEnd dorvane(line.master(), 0x0001);
  const QStringList read = Port() + QStringList{"read", "--drive",  "1",  "--tracks",
                                                "0",    "--length", "64", "--wait-loaded"};
  // Loads drive 1 while the simulator is already asking: the mask goes from 1 to 3, which adds bit
  // 1.
  std::thread loader([&] {
    std::this_thread::sleep_for(800ms);
    dorvane.mask = 0x0003;
  });
  const SimRun loaded = RunToEnd(read + QStringList{"--wait", "20"});
  // The thread writes to dorvane's mask, so it must end before the mask is set back below and
  // before dorvane is destroyed.
  loader.join();
  EXPECT_EQ(loaded.exitCode, 0) << loaded.output;
  EXPECT_THAT(loaded.output, HasSubstr("result: good"));
  EXPECT_GE(dorvane.stats, 3);  // asked again while drive 1 was empty
  EXPECT_EQ(dorvane.reads, 1);

  dorvane.mask = 0x0001;
  const SimRun never = RunToEnd(read + QStringList{"--wait", "1"});
  EXPECT_EQ(never.exitCode, 4) << never.output;
  EXPECT_THAT(never.output, HasSubstr("drive 1 holds no image (STAT mask 0x0001) after 1 s"));
  // The count covers both runs, so still 1 means the second sent no "READ".
  EXPECT_EQ(dorvane.reads, 1);
}

// The pty lasts for the whole script: Dorvane opens it once and serves every
// scenario on it.
TEST(BoardSimProgram, ScriptRunsSeveralScenariosOnOnePty) {
  TempDir dir;
  // Comment and blank lines don't count as scenarios, which leaves four. The read of drive 1 can't
  // run under mask 0x0001; the scenario after it must still run, and the one that didn't makes the
  // exit code 4.
  const std::string text =
      "# proving the link\n"
      "stat\n"
      "\n"
      "read --drive 0 --tracks 0-2 --length 128 --repeat 2\n"
      "read --drive 1 --tracks 0 --length 128\n"
      "stat --drive 0 --repeat 3\n";
  const std::string script = dir.File("link.txt", Bytes(text.begin(), text.end()));

  QProcess sim;
  sim.setProcessChannelMode(QProcess::MergedChannels);
  sim.start(kProgram, {"--pty", "--wait", "20", "--script", QString::fromStdString(script)});
  std::string output;
  std::string slave;
  // Captures the /dev path inside the parentheses, because the slave is opened directly below.
  const QRegularExpression named(QStringLiteral("^pty: \\S+ \\((/dev/\\S+)\\)"));
  QDeadlineTimer namedBy(10000);
  while (slave.empty() && !namedBy.hasExpired() && sim.waitForReadyRead(1000)) {
    while (sim.canReadLine()) {
      const QString outputLine = QString::fromUtf8(sim.readLine());
      output += outputLine.toStdString();
      if (const auto m = named.match(outputLine); m.hasMatch()) slave = m.captured(1).toStdString();
    }
  }
  ASSERT_FALSE(slave.empty()) << output;
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes reads
  // and writes return at once, so FarEnd waits in its polls, which have a limit.
  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  {
    // The inner scope ends FarEnd, and joins its thread, before the descriptor is closed;
    // otherwise the thread could go on using a closed descriptor or one reused for something else.
    FarEnd dorvane(fd, 0x0001);
    ASSERT_TRUE(sim.waitForFinished(30000)) << output;
    output += sim.readAll().toStdString();
    EXPECT_EQ(dorvane.reads, 6);
  }
  ::close(fd);
  EXPECT_EQ(sim.exitCode(), 4) << output;
  EXPECT_THAT(output, HasSubstr("loaded-slot mask 0x0001 (drives 0)"));
  EXPECT_THAT(output, HasSubstr("read: drive 0, tracks 0-2, length 128, repeat 2"));
  EXPECT_THAT(output, HasSubstr("exchanges 6, mismatches 0, time-outs 0"));
  EXPECT_THAT(output, HasSubstr("drive 1 holds no image (STAT mask 0x0001)"));
  EXPECT_THAT(output, HasSubstr("stat: drive 0, head 0, track 0, repeat 3"));
  EXPECT_THAT(output, HasSubstr("script: 4 scenarios: 3 good, 0 failed, 1 not run"));
}

TEST_F(OnAPort, ScriptFromStandardInputGoesOnAfterALineThatCannotRun) {
  FarEnd dorvane(line.master(), 0x0005);
  const Bytes stat = testing::Stat(0, 0);
  const std::string raw = "raw " + HexBytes(stat) + " --timeout 300\n";
  const SimRun run = RunToEnd(Port() + QStringList{"--script", "-"},
                              QByteArray::fromStdString("stat\nstat --port ttyS0\n" + raw +
                                                        "read --tracks 0 --length 32\n"));
  EXPECT_EQ(run.exitCode, 4) << run.output;
  EXPECT_THAT(run.output, HasSubstr("line 2: --port goes on the command line, for the whole run"));
  EXPECT_THAT(run.output, HasSubstr("received 10 bytes within 300 ms:\n  53 54 41 54 00 00 05 00"));
  EXPECT_THAT(run.output, HasSubstr("script: 4 scenarios: 3 good, 0 failed, 1 not run"));
  EXPECT_EQ(dorvane.reads, 1);
}

}  // namespace
}  // namespace dorvane
