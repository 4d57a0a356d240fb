// The real program: ended by a signal, as logging off or Ctrl+C ends it, it
// closes its window in order, so its settings are remembered and it exits 0.
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>

#include "gui_support.h"
#include "pty_pair.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace testing;

class Program : public ::testing::TestWithParam<int> {};

TEST_P(Program, EndedByASignalClosesInOrderAndSavesItsSettings) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const QString file = config.path() + "/Quarnby/Dorvane_Server.conf";
  {
    QSettings s(file, QSettings::IniFormat);
    s.setValue("ComName", pty.portName());
    s.setValue("BaudIndex", "3");
  }
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", config.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(DORVANE_PATH), {});
  ASSERT_TRUE(program.waitForStarted());
  // Serving shows that start-up is over: STAT is answered without an image.
  pty.ReleaseSlave();
  Bytes answer;
  ASSERT_TRUE(RunUntil(
      [&] {
        pty.Send(Stat(0, 0));
        answer = pty.Receive(10, std::chrono::milliseconds(100));
        return answer.size() == 10;
      },
      10000));
  // The position was never stored: only an orderly close writes it.
  ::kill(static_cast<pid_t>(program.processId()), GetParam());
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  QSettings saved(file, QSettings::IniFormat);
  EXPECT_EQ(saved.value("ComName").toString(), pty.portName());
  EXPECT_EQ(saved.value("BaudIndex").toString(), "3");
  EXPECT_TRUE(saved.contains("FormTop"));
  EXPECT_TRUE(saved.contains("FormLeft"));
}

INSTANTIATE_TEST_SUITE_P(Signals, Program, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace dorvane
