// The dorvane-board-sim program itself: one real run on its own
// pseudo-terminal against the serving session, which this thread's event
// loop runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include "serving/serving_session.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Pattern;
using testing::TempDir;
using ::testing::HasSubstr;

const QString kProgram = QStringLiteral(BOARD_SIM_PATH);

// Starts the simulator on a new pty, opens the slave it names and serves it
// until the simulator ends.
struct PtyRun {
  // Stays -1 when the simulator named no pty, the port did not open or the run had to be killed,
  // so a failed set-up can't pass for one of the expected exit codes.
  int exitCode = -1;
  std::string output;
};

// Works in two phases on one thread: it first blocks until the simulator has named its pty, then
// hands over to an event loop that serves the session. The session is the caller's and keeps its
// images and counters from one run to the next; only its port is opened and closed here.
PtyRun ServeSimulator(ServingSession& session, const QStringList& args) {
  PtyRun run;
  QProcess sim;
  sim.setProcessChannelMode(QProcess::MergedChannels);
  sim.start(kProgram, QStringList{"--pty", "--wait", "20"} + args);
  QString portName;
  // Captures the short name before the parentheses, the form given to OpenPort, and not the /dev
  // path inside them.
  const QRegularExpression named(QStringLiteral("^pty: (\\S+) \\(/dev/\\S+\\)"));
  QDeadlineTimer named_by(10000);
  while (portName.isEmpty() && !named_by.hasExpired() && sim.waitForReadyRead(1000)) {
    // One wake-up may bring several lines or only part of one; an unfinished line stays in the
    // process's buffer until its end arrives.
    while (sim.canReadLine()) {
      const QString line = QString::fromUtf8(sim.readLine());
      run.output += line.toStdString();
      if (const auto m = named.match(line); m.hasMatch()) portName = m.captured(1);
    }
  }
  if (portName.isEmpty()) {
    sim.kill();
    sim.waitForFinished();
    return run;
  }
  if (!session.OpenPort(portName, 403200, false).ok()) {
    sim.kill();
    sim.waitForFinished();
    return run;
  }
  QEventLoop loop;
  QObject::connect(&sim, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  // The state is checked because a simulator that has already ended won't signal finished again,
  // and the loop would then sit until the 60-second limit.
  if (sim.state() != QProcess::NotRunning) loop.exec();
  session.ClosePort();
  if (sim.state() != QProcess::NotRunning) {
    sim.kill();
    sim.waitForFinished();
    return run;
  }
  run.output += sim.readAll().toStdString();
  run.exitCode = sim.exitCode();
  return run;
}

TEST(BoardSimProgram, ReadOverItsOwnPtyAgainstTheServer) {
  constexpr int kLength = 1024;
  TempDir dir;
  const Bytes image = Pattern(4 * kLength);
  Bytes other = image;
  // Flips one bit in the first byte of track 2, so the second run must report that track.
  other[2 * kLength] ^= 1;
  const std::string imagePath = dir.File("a.dsk", image);
  const std::string otherPath = dir.File("other.dsk", other);
  ServingSession session;
  ASSERT_TRUE(session.LoadImage(0, imagePath).ok());

  const auto read = [&](const std::string& reference) {
    return ServeSimulator(session, {"read", "--drive", "0", "--tracks", "0-3", "--length",
                                   QString::number(kLength), "--reference",
                                   QString::fromStdString(reference)});
  };
  const PtyRun good = read(imagePath);
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_THAT(good.output, HasSubstr("exchanges 4, mismatches 0, time-outs 0"));
  EXPECT_THAT(good.output, HasSubstr("READ round trip ms (4): min"));
  EXPECT_THAT(good.output, HasSubstr("result: good"));
  // It ends with the line from its side, to set beside the server's.
  EXPECT_EQ(session.lineCounters().readBlocks, 4u);
  // The pattern has to match the whole output, hence the opening group that takes in every earlier
  // line. The counts of "STAT" blocks and of bytes are left open; the 4 reads and the zero error
  // counts are exact.
  EXPECT_THAT(good.output, ::testing::MatchesRegex(
                               "(.|\n)*\nboard's side: line: 4 READ, 0 WRIT, [0-9]+ STAT; 0 bad sums, 0 unknown, "
                               "0 partial dropped; 0 frames bad \\(WSTA 2\\), 0 writes failed \\(WSTA 3\\), "
                               "0 writes refused \\(WRIT 1\\); [0-9]+ bytes in, [0-9]+ out\n"));

  const PtyRun bad = read(otherPath);
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  EXPECT_THAT(bad.output, HasSubstr("drive 0 track 2: mismatch"));
}

}  // namespace
}  // namespace dorvane
