// dorvane-serve's install rules, run into a throwaway root as a package
// build runs them: the program, its default config below /etc and a systemd
// unit that names both, and that systemd accepts.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace dorvane::testing {
namespace {

QString ReadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

struct Ran {
  int exitCode = -1;
  QString output;
};

Ran RunProgram(const QString& program, const QStringList& arguments, const QString& destDir = {}) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (!destDir.isEmpty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), destDir);
    process.setProcessEnvironment(env);
  }
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return {};
  return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

// One test: the install writes into the build folder too, so two at once
// would race.
TEST(ServeInstall, InstallsProgramConfigAndAUnitThatSystemdAccepts) {
  TempDir dir;
  const QString root = QString::fromStdString(dir.path().string());
  const Ran install = RunProgram(QStringLiteral(DORVANE_CMAKE_COMMAND),
                                 {QStringLiteral("-DCMAKE_INSTALL_PREFIX=/usr"), QStringLiteral("-P"),
                                  QStringLiteral(DORVANE_SERVE_INSTALL_SCRIPT)},
                                 root);
  ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();

  EXPECT_TRUE(QFile::exists(root + "/usr/bin/dorvane-serve"));
  EXPECT_EQ(ReadText(root + "/etc/dorvane/serve.conf"),
            ReadText(QStringLiteral(DORVANE_SERVE_SOURCE_DIR "/serve.conf")));
  QString unit = ReadText(root + "/usr/lib/systemd/system/dorvane-serve.service");
  EXPECT_TRUE(unit.contains("\nExecStart=/usr/bin/dorvane-serve --config /etc/dorvane/serve.conf\n"))
      << unit.toStdString();
  for (const char* line : {"DynamicUser=yes", "SupplementaryGroups=dialout", "StateDirectory=dorvane",
                           "Restart=on-failure"})
    EXPECT_TRUE(unit.contains("\n" + QString::fromLatin1(line) + "\n")) << line;

  const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
  if (analyze.isEmpty()) GTEST_SKIP() << "installed files checked; systemd-analyze is not installed";
  // systemd checks that ExecStart names a program that is there: the copy
  // names the one just installed. The man page is the package's.
  unit.replace("ExecStart=/usr/bin/dorvane-serve", "ExecStart=" + root + "/usr/bin/dorvane-serve");
  const QString copy = root + "/dorvane-serve.service";
  QFile file(copy);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(unit.toUtf8());
  file.close();
  const Ran verify = RunProgram(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), copy});
  EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
  // It reports settings it cannot parse, and ignores them, without failing.
  EXPECT_TRUE(verify.output.isEmpty()) << verify.output.toStdString();
}

}  // namespace
}  // namespace dorvane::testing
