// dorvane-serve end to end: the real program on the slave of a
// pseudo-terminal, the test playing the board on the master.
#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "http_client.h"
#include "line_rate.h"
#include "pty_pair.h"
#include "serve_process.h"
#include "small_disk.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTrack = 4384;

QString Q(const std::string& s) { return QString::fromStdString(s); }

Bytes Track(const Bytes& image, int track) {
  return Bytes(image.begin() + track * static_cast<std::ptrdiff_t>(kTrack),
               image.begin() + (track + 1) * static_cast<std::ptrdiff_t>(kTrack));
}

Bytes WithTrack(Bytes image, int track, const Bytes& data) {
  std::copy(data.begin(), data.end(), image.begin() + track * static_cast<std::ptrdiff_t>(kTrack));
  return image;
}

// Starts dorvane-serve on a new pseudo-terminal and hands the line to the
// board once the program serves it.
struct ServedPty {
  explicit ServedPty(QStringList arguments, const QString& workingDirectory = {}) {
    arguments.prepend(pty.portName());
    arguments.prepend(QStringLiteral("--port"));
    serve = std::make_unique<ServeProcess>(arguments, workingDirectory);
    serving = serve->WaitForLog(QStringLiteral("serving %1 at").arg(pty.portName()));
    pty.ReleaseSlave();
  }
  PtyPair pty;
  std::unique_ptr<ServeProcess> serve;
  bool serving = false;
};

TEST(Serve, WirePathsThroughTheProgram) {
  TempDir dir;
  const Bytes one = Pattern(80 * kTrack, 1);
  const Bytes twelve = Pattern(80 * kTrack, 12);
  const std::string onePath = dir.File("one.dsk", one);
  const std::string twelvePath = dir.File("twelve.dsk", twelve);
  ServedPty line({"--baud", "460800", "--drive", "1=" + Q(onePath), "--drive", "12=" + Q(twelvePath)});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const PtyPair& pty = line.pty;

  pty.Send(Read(1, 5, kTrack));
  EXPECT_EQ(pty.Receive(kTrack + 2, 3s), Frame(Track(one, 5)));

  const Bytes written = Pattern(kTrack, 99);
  pty.Send(Writ(1, 2, kTrack));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kWrit, 0, 0));
  pty.Send(Frame(written));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kWsta, 0, 0));
  EXPECT_EQ(ReadAll(onePath), WithTrack(one, 2, written));

  // Drives above 3, which the window cannot show, are served all the same.
  pty.Send(Stat(0x0003, 7));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kStat, 0, (1u << 1) | (1u << 12)));

  // A frame that stops short: "WSTA" 2 once 5000 ms have passed since the
  // go-ahead, nothing written, and the line serves blocks again.
  pty.Send(Writ(12, 0, kTrack));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kWrit, 0, 0));
  pty.Send(Bytes(written.begin(), written.begin() + 1000));
  EXPECT_TRUE(pty.Receive(10, 4500ms).empty());
  EXPECT_EQ(pty.Receive(10, 3000ms), Block(kWsta, 2, 0));
  EXPECT_EQ(ReadAll(twelvePath), twelve);
  pty.Send(Stat(0, 0));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kStat, 0, (1u << 1) | (1u << 12)));

  line.serve->Collect(50);
  EXPECT_TRUE(line.serve->trace().isEmpty()) << "untraced, yet: " << line.serve->trace().toStdString();
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
}

// Eight READs back to back, as the board may send them: they wait in the
// line and are answered in order, each frame whole, however little room the
// line has for the answers; the port is never taken for lost.
TEST(Serve, BurstOfReadsIsAnsweredWholeAndInOrder) {
  TempDir dir;
  const Bytes image = Pattern(80 * kTrack, 6);
  ServedPty line({"--baud", "460800", "--drive", "2=" + Q(dir.File("a.dsk", image)), "--trace"});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  for (int round = 0; round < 3; ++round) {
    Bytes asked;
    Bytes expected;
    for (int t = 0; t < 8; ++t) {
      const int track = round * 8 + t;
      const Bytes read = Read(2, track, kTrack);
      asked.insert(asked.end(), read.begin(), read.end());
      const Bytes frame = Frame(Track(image, track));
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    line.pty.Send(asked);
    EXPECT_TRUE(line.pty.Receive(expected.size(), 5s) == expected) << "round " << round;
  }
  ASSERT_TRUE(line.serve->WaitForTraceLines(24));
  line.serve->Collect(50);
  EXPECT_FALSE(line.serve->log().contains("lost")) << line.serve->log().toStdString();
  for (const QString& traced : line.serve->traceLines())
    EXPECT_TRUE(traced.contains(": frame of 4386 bytes, ")) << traced.toStdString();
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
}

// The start-up log: one fact a line.
TEST(Serve, LogsWhatItServes) {
  TempDir dir;
  const std::string exact = dir.File("exact.dsk", Pattern(80 * kTrack));
  const std::string odd = dir.File("odd.dsk", Pattern(3 * kTrack + 100));
  ServedPty line({"--drive", "0=" + Q(exact), "--drive", "15=" + Q(odd)});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const QString port = line.pty.portName();
  const QStringList expected = {
      QStringLiteral("dorvane-serve " DORVANE_VERSION),
      QStringLiteral("port %1 (/dev/%1)").arg(port),
      QStringLiteral("rate 403200 baud"),
      QStringLiteral("drive 0: %1, 350720 bytes, 80 tracks of 4384 bytes").arg(Q(exact)),
      QStringLiteral("drive 15: %1, 13252 bytes, 3 tracks of 4384 bytes and 100 bytes more").arg(Q(odd)),
      QStringLiteral("adapter: %1 is a pseudo-terminal: there is no adapter behind it").arg(port),
      QStringLiteral("serving %1 at 403200 baud").arg(port),
  };
  EXPECT_EQ(line.serve->log().split(u'\n', Qt::SkipEmptyParts), expected);
  EXPECT_EQ(LineRateSeenByMaster(line.pty.master()), 403200u);
  line.serve->Signal(SIGINT);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
}

// Every refusal: its exit code and its one line on stderr, before anything
// is opened.
TEST(Serve, RefusesBadInputWithOneLine) {
  TempDir dir;
  const QString image = Q(dir.File("a.dsk", Pattern(kTrack)));
  const QString missing = Q((dir.path() / "missing.dsk").string());
  const auto config = [&](const std::string& name, const std::string& text) {
    return Q(dir.File(name, Bytes(text.begin(), text.end())));
  };
  const QString shipped = QStringLiteral(DORVANE_SERVE_SOURCE_DIR "/serve.conf");
  std::filesystem::create_directory(dir.path() / "folder");
  const QString folder = Q((dir.path() / "folder").string());
  const QString at = Q(dir.path().string());
  const QString fifo = at + "/fifo.dsk";
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

  const QString shortToken = config("short-token", "fifteen-chars-x\n");
  const auto noToken = [](const QString& address) {
    return QStringLiteral("listening on %1 needs an access token: --token-file FILE, or token_file = in "
                          "the config file (only loopback goes without)")
        .arg(address);
  };
  const auto badListen = [](const QString& text) {
    return QStringLiteral("listen address '%1' is not [ADDR:]PORT (ADDR 127.0.0.1 by default, an IPv4 "
                          "address, [an IPv6 one] or localhost; PORT 1 to 65535)")
        .arg(text);
  };

  struct Case {
    QStringList arguments;
    int exitCode;
    QString message;  // the whole line, after "dorvane-serve: "
  };
  const std::vector<Case> cases = {
      {{}, 2, "no port given: --port NAME|PATH, or port = in the config file"},
      {{"--port", "ttyS0", "--frob"}, 2, "unknown option 'frob' (see --help)"},
      {{"--port"}, 2, "missing value after '--port' (see --help)"},
      {{"--port", "ttyS0", "extra"}, 2, "unexpected argument 'extra' (see --help)"},
      {{"--port", "ttyS0", "--port", "ttyS1"}, 2, "--port is given more than once"},
      {{"--port", "ttyS0", "--trace=yes"}, 2, "unexpected value after '--trace' (see --help)"},
      {{"--port", "ttyS0", "--baud", "115200"}, 2,
       "--baud: baud rate '115200' is not one of 403200, 460800, 230400, 76800, 57600, 38400, 19200, 9600"},
      {{"--port", "ttyS0", "--baud", "460.8K"}, 2,
       "--baud: baud rate '460.8K' is not one of 403200, 460800, 230400, 76800, 57600, 38400, 19200, 9600"},
      {{"--port", "ttyS0", "--drive", "16=" + image}, 2, "--drive '16=" + image + "': drive '16' is not 0 to 15"},
      {{"--port", "ttyS0", "--drive", "-1=" + image}, 2, "--drive '-1=" + image + "': drive '-1' is not 0 to 15"},
      // 1 and 01 are one drive, as everywhere.
      {{"--port", "ttyS0", "--drive", "1=" + image, "--drive", "01=" + image}, 2,
       "--drive: drive 1 is given more than once"},
      {{"--port", "ttyS0", "--drive", "001=" + image}, 2, "--drive '001=" + image + "': drive '001' is not 0 to 15"},
      {{"--port", "ttyS0", "--baud", " 460800"}, 2,
       "--baud: baud rate ' 460800' is not one of 403200, 460800, 230400, 76800, 57600, 38400, 19200, 9600"},
      // Anything that exists and is no serial line is refused, not waited for.
      {{"--port", image}, 2, "--port: " + image + " is not a serial port but a regular file"},
      {{"--port", "/dev/null"}, 2, "--port: /dev/null is not a serial port but a device that is no terminal"},
      {{"--port", "ttyS0", "--drive", image}, 2, "--drive '" + image + "': expected N=PATH with N a drive 0 to 15"},
      {{"--port", "ttyS0", "--drive", "1="}, 2, "--drive '1=': expected N=PATH with N a drive 0 to 15"},
      {{"--port", "ttyS0", "--drive", "1=" + image, "--drive", "1=" + image}, 2,
       "--drive: drive 1 is given more than once"},
      {{"--config", missing}, 2, "cannot read config file " + missing + ": no such file"},
      {{"--config", folder}, 2, "config file " + folder + " is not a regular file"},
      {{"--config", config("key.conf", "port = ttyS0\nprot = ttyS1\n")}, 2,
       at + QStringLiteral("/key.conf:2: unknown key 'prot' (keys: port, baud, drive0 to drive15, protect0 "
                           "to protect15, trace, listen, token_file, images, state)")},
      {{"--config", config("protect.conf", "port = ttyS0\nprotect16 = yes\n")}, 2,
       at + QStringLiteral("/protect.conf:2: unknown key 'protect16' (protect0 to protect15)")},
      {{"--config", config("protects.conf", "port = ttyS0\nprotect2 = sure\n")}, 2,
       at + QStringLiteral("/protects.conf:2: protect2 is 'sure'; write yes or no")},
      {{"--port", "ttyS0", "--protect", "16"}, 2, "--protect: drive '16' is not 0 to 15"},
      {{"--port", "ttyS0", "--protect", "2", "--protect", "02"}, 2, "--protect: drive 2 is given more than once"},
      {{"--port", "ttyS0", "--state", "a", "--state", "b"}, 2, "--state is given more than once"},
      {{"--config", config("drive.conf", "drive16 = a.dsk\n")}, 2,
       at + QStringLiteral("/drive.conf:1: unknown key 'drive16' (drives are drive0 to drive15)")},
      {{"--config", config("drive01.conf", "drive1 = a.dsk\ndrive01 = b.dsk\n")}, 2,
       at + QStringLiteral("/drive01.conf:2: 'drive01' is set again (first on line 1)")},
      {{"--config", config("baud.conf", "# the board's rate\nbaud = 115200\n")}, 2,
       dir.path().c_str() +
           QStringLiteral("/baud.conf:2: baud rate '115200' is not one of 403200, 460800, 230400, 76800, 57600, 38400, 19200, 9600")},
      {{"--config", config("twice.conf", "port = ttyS0\nport = ttyS1\n")}, 2,
       at + QStringLiteral("/twice.conf:2: 'port' is set again (first on line 1)")},
      {{"--config", config("line.conf", "port ttyS0\n")}, 2,
       at + QStringLiteral("/line.conf:1: expected key = value")},
      {{"--config", config("section.conf", "[General]\nport = ttyS0\n")}, 2,
       at + QStringLiteral("/section.conf:1: sections are not used; write key = value lines")},
      {{"--config", config("trace.conf", "port = ttyS0\ntrace = maybe\n")}, 2,
       at + QStringLiteral("/trace.conf:2: trace is 'maybe'; write yes or no")},
      {{"--config", config("binary.conf", "port = tty\xff\n")}, 2,
       "config file " + at + "/binary.conf is not UTF-8 text"},
      {{"--config", config("nul.conf", std::string("port = ttyS0\ndrive0 = a.dsk\0.x\n", 31))}, 2,
       "config file " + at + "/nul.conf holds a NUL character"},
      // The web page: nobody beyond loopback without a token, never without
      // its folder; checked before anything listens.
      {{"--port", "ttyS0", "--listen", "0.0.0.0:8080", "--images", folder}, 2, noToken("0.0.0.0")},
      {{"--port", "ttyS0", "--listen", "[::]:8080", "--images", folder}, 2, noToken("::")},
      {{"--port", "ttyS0", "--listen", "192.168.1.5:8080", "--images", folder}, 2, noToken("192.168.1.5")},
      {{"--config", config("web.conf", "port = ttyS0\nlisten = 0.0.0.0:8080\nimages = folder\n")}, 2,
       noToken("0.0.0.0")},
      {{"--port", "ttyS0", "--listen", "8080"}, 2,
       "the web page needs its images folder: --images DIR, or images = in the config file"},
      {{"--port", "ttyS0", "--listen", "8080", "--listen", "8081", "--images", folder}, 2,
       "--listen is given more than once"},
      {{"--port", "ttyS0", "--listen", "80a", "--images", folder}, 2, "--listen: " + badListen("80a")},
      {{"--port", "ttyS0", "--listen", "0", "--images", folder}, 2, "--listen: " + badListen("0")},
      {{"--config", config("listen.conf", "port = ttyS0\nlisten = example.org:80\n")}, 2,
       at + "/listen.conf:2: " + badListen("example.org:80")},
      {{"--port", "ttyS0", "--listen", "0.0.0.0:8080", "--images", folder, "--token-file", shortToken}, 2,
       "the token in " + shortToken + " is shorter than 16 characters"},
      {{"--port", "ttyS0", "--listen", "0.0.0.0:8080", "--images", folder, "--token-file", missing}, 2,
       "cannot read the token file " + missing + ": No such file or directory"},
      {{"--port", "ttyS0", "--listen", "8080", "--images", missing}, 2,
       "web page: the images folder " + missing + " does not exist"},
      {{"--port", "ttyS0", "--listen", "8080", "--images", image}, 2,
       "web page: the images folder " + image + " is not a folder"},
      // The shipped file names no port until its owner chooses one.
      {{"--config", shipped}, 2, "no port given: --port NAME|PATH, or port = in the config file"},
      // The images are opened before the port; the drive table says why not.
      {{"--port", "ttyS0", "--drive", "0=" + image, "--drive", "3=" + missing}, 1,
       "drive 3: Cannot open file " + missing},
      {{"--port", "ttyS0", "--drive", "15=" + fifo}, 1, "drive 15: Cannot open file " + fifo},
      // A name that begins with ':' is a file like any other, not one of Qt's resources.
      {{"--port", "ttyS0", "--drive", "2=:none.dsk"}, 1, "drive 2: Cannot open file " + QDir::currentPath() + "/:none.dsk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(u' ').toStdString());
    ServeProcess serve(c.arguments);
    const int exitCode = serve.WaitForExit();
    EXPECT_EQ(exitCode, c.exitCode);
    const QStringList lines = serve.log().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << serve.log().toStdString();
    // The reason after the path is the drive table's.
    if (c.exitCode == 1)
      EXPECT_TRUE(lines[0].startsWith("dorvane-serve: " + c.message + ": ") && !lines[0].endsWith(": "))
          << lines[0].toStdString();
    else
      EXPECT_EQ(lines[0], "dorvane-serve: " + c.message);
    EXPECT_TRUE(serve.trace().isEmpty());
  }
  EXPECT_EQ(ReadAll(image.toStdString()), Pattern(kTrack));
}

TEST(Serve, HelpAndVersion) {
  for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
    ServeProcess serve({option});
    EXPECT_EQ(serve.WaitForExit(), 0);
    EXPECT_TRUE(serve.trace().startsWith("Usage: dorvane-serve --port NAME|PATH")) << serve.trace().toStdString();
    EXPECT_TRUE(serve.trace().contains("Exit status: 0 stopped by a signal; 1 an image could not be opened;"));
    EXPECT_TRUE(serve.log().isEmpty());
  }
  for (const QString& option : {QStringLiteral("--version"), QStringLiteral("-v")}) {
    ServeProcess serve({option});
    EXPECT_EQ(serve.WaitForExit(), 0);
    EXPECT_EQ(serve.trace(), QStringLiteral("dorvane-serve " DORVANE_VERSION "\n"));
  }
}

// A stop in the middle of a track write finishes the write first.
TEST(Serve, SigtermFinishesTheExchangeInProgress) {
  TempDir dir;
  const Bytes image = Pattern(80 * kTrack, 4);
  const std::string path = dir.File("a.dsk", image);
  ServedPty line({"--drive", "0=" + Q(path)});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const PtyPair& pty = line.pty;

  const Bytes track = Pattern(kTrack, 77);
  const Bytes frame = Frame(track);
  pty.Send(Writ(0, 3, kTrack));
  ASSERT_EQ(pty.Receive(10, 3s), Block(kWrit, 0, 0));
  pty.Send(Bytes(frame.begin(), frame.begin() + 2000));
  line.serve->Signal(SIGTERM);
  ASSERT_TRUE(line.serve->WaitForLog("SIGTERM: stopping after the exchange in progress"))
      << line.serve->log().toStdString();
  line.serve->Collect(200);
  EXPECT_EQ(line.serve->WaitForExit(0), -1) << "stopped before the frame was in";

  pty.Send(Bytes(frame.begin() + 2000, frame.end()));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kWsta, 0, 0));
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_TRUE(line.serve->log().endsWith("images and port closed; stopped\n")) << line.serve->log().toStdString();
  EXPECT_EQ(ReadAll(path), WithTrack(image, 3, track));
}

// Writes to an image whose file was renamed away would go to a file nobody
// sees: they are refused, and the log says so once, with what to do.
TEST(Serve, RenamedImageIsReportedOnce) {
  TempDir dir;
  const Bytes image = Pattern(10 * kTrack, 2);
  const std::string path = dir.File("a.dsk", image);
  ServedPty line({"--drive", "4=" + Q(path)});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  std::filesystem::rename(path, dir.path() / "moved.dsk");

  const Bytes frame = Frame(Pattern(kTrack, 3));
  for (int i = 0; i < 2; ++i) {
    line.pty.Send(Writ(4, 1, kTrack));
    ASSERT_EQ(line.pty.Receive(10, 3s), Block(kWrit, 0, 0));
    line.pty.Send(frame);
    EXPECT_EQ(line.pty.Receive(10, 3s), Block(kWsta, 3, 0));
  }
  line.serve->Collect(100);
  const QString notice = QStringLiteral(
      "drive 4: writes refused: %1 was renamed or deleted since it was loaded; load it again "
      "(unload and load the drive, or restart dorvane-serve)\n").arg(Q(path));
  EXPECT_EQ(line.serve->log().count(notice), 1) << line.serve->log().toStdString();
  EXPECT_EQ(ReadAll((dir.path() / "moved.dsk").string()), image);
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
}

// Each hint is logged once, when it first applies, and the stop sums the
// line up.
TEST(Serve, LogsEachLineHintOnceAndTheLineAtStop) {
  TempDir dir;
  ServedPty line({"--drive", "0=" + Q(dir.File("a.dsk", Pattern(4 * kTrack)))});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  // Nothing comes from the board, then garbage does.
  ASSERT_TRUE(line.serve->WaitForLog(
      "hint: no block from the board since the port opened: check the cable, the port and that "
      "the board is on\n", 1, 8000))
      << line.serve->log().toStdString();
  Bytes garbled = Block(kRead, 0, 512);
  garbled[9] ^= 0x40;
  for (int i = 0; i < 3; ++i) line.pty.Send(garbled);
  const QString hint = QStringLiteral(
      "hint: the board may be running at another baud rate than 403200; the rates offered here are "
      "9600, 19200, 38400, 57600, 76800, 230400, 403200 and 460800\n");
  ASSERT_TRUE(line.serve->WaitForLog(hint)) << line.serve->log().toStdString();
  line.pty.Send(garbled);
  line.serve->Collect(1500);
  EXPECT_EQ(line.serve->log().count(hint), 1) << line.serve->log().toStdString();

  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_TRUE(line.serve->log().contains(
      "line: 0 READ, 0 WRIT, 0 STAT; 4 bad sums, 0 unknown, 0 partial dropped; 0 frames bad (WSTA 2), "
      "0 writes failed (WSTA 3), 0 writes refused (WRIT 1); 40 bytes in, 0 out\n"))
      << line.serve->log().toStdString();
}

// Started with stdin, stdout and stderr closed (as some service managers and
// shells can), the program still serves, and stops on SIGTERM.
TEST(Serve, ServesWithStandardDescriptorsClosed) {
  TempDir dir;
  const std::string image = dir.File("a.dsk", Pattern(2 * kTrack, 6));
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string binary = DORVANE_SERVE_BINARY;
  const std::string port = pty.portName().toStdString();
  const std::string drive = "0=" + image;
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("--port"),
                          const_cast<char*>(port.c_str()), const_cast<char*>("--drive"),
                          const_cast<char*>(drive.c_str()), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd = 0; fd < 1024; ++fd) ::close(fd);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  const auto exited = [&](std::chrono::milliseconds within) -> std::optional<int> {
    const auto end = std::chrono::steady_clock::now() + within;
    do {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  };

  // Asked until the program answers: it serves, with drive 0 loaded.
  Bytes answer;
  for (int tries = 0; tries < 50 && answer.empty(); ++tries) {
    pty.Send(Stat(0, 0));
    answer = pty.Receive(10, 100ms);
  }
  pty.ReleaseSlave();
  EXPECT_EQ(answer, StatAnswer(1));
  EXPECT_EQ(exited(0ms), std::nullopt) << "ended by itself";
  // Its own files took none of the three numbers, or its log would go into
  // them.
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd), ec),
              "/dev/null")
        << fd;
  }
  ::kill(child, SIGTERM);
  const std::optional<int> code = exited(10s);
  if (!code) {
    ::kill(child, SIGKILL);
    (void)exited(5s);
  }
  EXPECT_EQ(code, std::optional<int>(0)) << "a stop signal ends it";
}

// The log keeps one line per fact: a newline in an image's name is written
// as \n. A block device shows the size of the device.
TEST(Serve, LogLinesHoldOddPathsAndBlockDevices) {
  TempDir dir;
  const std::string odd = dir.File("a\nb\t.dsk", Pattern(kTrack));
  LoopDisk disk(dir.path() / "loop");
  QStringList arguments{"--drive", "0=" + Q(odd)};
  if (disk.ok()) arguments << "--drive" << "1=" + Q(disk.device());
  ServedPty line(arguments);
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  const QStringList lines = line.serve->log().split(u'\n', Qt::SkipEmptyParts);
  const QString escaped = Q(dir.path().string()) + "/a\\nb\\t.dsk";
  EXPECT_TRUE(lines.contains("drive 0: " + escaped + ", 4384 bytes, 1 tracks of 4384 bytes"))
      << line.serve->log().toStdString();
  if (!disk.ok()) GTEST_SKIP() << "cannot set up a loop device here";
  EXPECT_TRUE(lines.contains("drive 1: " + Q(disk.device()) + ", 16777216 bytes, 3826 tracks of 4384 bytes and 4032 bytes more"))
      << line.serve->log().toStdString();
}

// A sync that fails is logged with the system's reason; the board hears of
// it at its next write, and once the disk is good again writes go on.
TEST(Serve, FailedSyncIsLoggedAndWritesResumeOnceTheDiskIsBack) {
  TempDir dir;
  LoopDisk disk(dir.path() / "loop");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a loop device here";
  const std::string path = (disk.path() / "a.dsk").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Pattern(2 * kTrack).data()), 2 * kTrack);
  ServedPty line({"--drive", "5=" + Q(path)});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const auto write = [&](int track) {
    line.pty.Send(Writ(5, track, kTrack));
    EXPECT_EQ(line.pty.Receive(10, 3s), Block(kWrit, 0, 0));
    line.pty.Send(Frame(Pattern(kTrack, static_cast<unsigned>(track))));
    return line.pty.Receive(10, 3s);
  };
  disk.Fill();
  EXPECT_EQ(write(300), Block(kWsta, 0, 0)) << "taken into the cache";
  const QString logged = QStringLiteral("drive 5: %1: written tracks did not reach the disk: ").arg(Q(path));
  ASSERT_TRUE(line.serve->WaitForLog(logged, 1, 3000)) << line.serve->log().toStdString();
  EXPECT_EQ(write(301), Block(kWsta, 3, 0));
  disk.Free();
  EXPECT_EQ(write(1), Block(kWsta, 0, 0));
  EXPECT_EQ(write(0), Block(kWsta, 0, 0));
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_EQ(line.serve->log().count(logged), 1) << line.serve->log().toStdString();
  const Bytes now = ReadAll(path);
  ASSERT_GE(now.size(), 2 * kTrack);
  EXPECT_EQ(Track(now, 0), Pattern(kTrack, 0));
  EXPECT_EQ(Track(now, 1), Pattern(kTrack, 1));
}

// A write that a full disk refuses is answered "WSTA" 3 and logged once, with
// the system's reason, until a write succeeds.
TEST(Serve, FullDiskIsLoggedOnceUntilAWriteSucceeds) {
  TempDir dir;
  SmallTmpfs disk(dir.path() / "small", "256k");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = (disk.path() / "a.dsk").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Pattern(2 * kTrack).data()), 2 * kTrack);
  ServedPty line({"--drive", "0=" + Q(path)});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  disk.Fill();
  const auto write = [&](int track) {
    line.pty.Send(Writ(0, track, kTrack));
    EXPECT_EQ(line.pty.Receive(10, 3s), Block(kWrit, 0, 0));
    line.pty.Send(Frame(Pattern(kTrack, 5)));
    return line.pty.Receive(10, 3s);
  };
  EXPECT_EQ(write(40), Block(kWsta, 3, 0));
  EXPECT_EQ(write(41), Block(kWsta, 3, 0));
  const QString notice = QStringLiteral("drive 0: %1: a track write failed: No space left on device\n").arg(Q(path));
  EXPECT_TRUE(line.serve->WaitForLog(notice)) << line.serve->log().toStdString();
  disk.Free();
  EXPECT_EQ(write(1), Block(kWsta, 0, 0));
  disk.Fill();
  EXPECT_EQ(write(42), Block(kWsta, 3, 0));
  EXPECT_TRUE(line.serve->WaitForLog(notice, 2)) << line.serve->log().toStdString();
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_EQ(line.serve->log().count(notice), 2) << line.serve->log().toStdString();
}

// A second server on the same line under another name waits for it, as it
// would for the same name, and serves once the first has stopped.
TEST(Serve, SecondServerOnALinkToTheLineWaits) {
  TempDir dir;
  ServedPty line({});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  PortLink link(dir.path() / "board");
  link.PointAt(line.pty);
  ServeProcess second({"--port", link.portName()});
  EXPECT_TRUE(second.WaitForLog(QStringLiteral("waiting for %1 (%1 is in use by another program); trying again "
                                               "every second\n").arg(link.portName()).replace("\\n", "\n")))
      << second.log().toStdString();
  second.Collect(1500);
  EXPECT_FALSE(second.log().contains("serving")) << second.log().toStdString();

  // Only one of them answers the board.
  line.pty.Send(Stat(0, 0));
  EXPECT_EQ(line.pty.Receive(10, 3s).size(), 10u);
  EXPECT_TRUE(line.pty.Receive(10, 300ms).empty());

  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_TRUE(second.WaitForLog(QStringLiteral("serving %1 at").arg(link.portName()), 1, 5000))
      << second.log().toStdString();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitForExit(), 0);
}

// The port, named through a link, is not there at start, then is lost: the
// program waits, says so once each time, and serves again when the link
// names a line once more, with the images as they were.
TEST(Serve, PortLostAndBackThroughALink) {
  TempDir dir;
  const Bytes image = Pattern(80 * kTrack, 8);
  const std::string path = dir.File("a.dsk", image);
  const std::filesystem::path link = dir.path() / "port";
  const QString port = Q(link.string());
  const auto pointLinkAt = [&](const std::string& target) {
    const std::filesystem::path fresh = dir.path() / "port.new";
    std::filesystem::create_symlink(target, fresh);
    std::filesystem::rename(fresh, link);
  };
  ServeProcess serve({"--port", port, "--drive", "0=" + Q(path)});
  ASSERT_TRUE(serve.WaitForLog("waiting for " + port)) << serve.log().toStdString();

  auto first = std::make_unique<PtyPair>();
  pointLinkAt(first->slavePath());
  ASSERT_TRUE(serve.WaitForLog("serving " + port + " at 403200 baud")) << serve.log().toStdString();
  first->ReleaseSlave();
  first->Send(Read(0, 1, kTrack));
  EXPECT_EQ(first->Receive(kTrack + 2, 3s), Frame(Track(image, 1)));

  // Unplugged: the name goes, as udev takes an adapter's link away, and the
  // line hangs up; the program goes on. (Gone first, the link cannot name
  // another test's pseudo-terminal that takes the freed number.)
  std::filesystem::remove(link);
  first.reset();
  ASSERT_TRUE(serve.WaitForLog("lost " + port)) << serve.log().toStdString();
  serve.Collect(2500);
  EXPECT_EQ(serve.log().count("waiting for " + port), 2) << serve.log().toStdString();

  PtyPair second;
  pointLinkAt(second.slavePath());
  ASSERT_TRUE(serve.WaitForLog("serving " + port + " at 403200 baud", 2)) << serve.log().toStdString();
  second.ReleaseSlave();
  second.Send(Read(0, 79, kTrack));
  EXPECT_EQ(second.Receive(kTrack + 2, 3s), Frame(Track(image, 79)));
  EXPECT_EQ(ReadAll(path), image);

  serve.Signal(SIGINT);
  EXPECT_EQ(serve.WaitForExit(), 0);
}

TEST(Serve, CommandLineOverridesTheConfigFile) {
  TempDir dir;
  const Bytes a = Pattern(10 * kTrack, 1), b = Pattern(10 * kTrack, 2), c = Pattern(10 * kTrack, 3);
  dir.File("a.dsk", a);
  dir.File("b.dsk", b);
  dir.File("c.dsk", c);
  const std::string text =
      "# the test's line\n"
      "port = ttyNoSuchPort\n"
      "baud = 9600\n"
      "\n"
      "drive0 = a.dsk\n"
      "drive1 = \"b.dsk\"\n"
      "drive2 =\n"
      "trace = yes\n";
  const QString config = Q(dir.File("serve.conf", Bytes(text.begin(), text.end())));
  const QString folder = Q(dir.path().string());

  {
    // The file alone: its port, its rate; relative paths from the working
    // directory.
    ServeProcess serve({"--config", config}, folder);
    ASSERT_TRUE(serve.WaitForLog("waiting for ttyNoSuchPort")) << serve.log().toStdString();
    EXPECT_TRUE(serve.log().contains("rate 9600 baud\n"));
    EXPECT_TRUE(serve.log().contains("drive 0: " + folder + "/a.dsk, "));
    EXPECT_TRUE(serve.log().contains("drive 1: " + folder + "/b.dsk, "));
    EXPECT_FALSE(serve.log().contains("drive 2:"));
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.WaitForExit(), 0);
  }

  ServedPty line({"--config", config, "--baud", "460800", "--drive", "1=c.dsk"}, folder);
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  EXPECT_EQ(LineRateSeenByMaster(line.pty.master()), 460800u);
  EXPECT_TRUE(line.serve->log().contains("drive 1: " + folder + "/c.dsk, "));
  line.pty.Send(Read(1, 4, kTrack));
  EXPECT_EQ(line.pty.Receive(kTrack + 2, 3s), Frame(Track(c, 4)));
  line.pty.Send(Stat(0, 0));
  EXPECT_EQ(line.pty.Receive(10, 3s), Block(kStat, 0, 0x0003));
  // The file's trace = yes holds, as nothing on the command line changes it.
  ASSERT_TRUE(line.serve->WaitForTraceLines(2)) << line.serve->trace().toStdString();
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
}

// The web page from the config file's keys: the token asked for, a disk
// loaded through the API, the board served from it and its read shown.
TEST(Serve, WebPageFromTheConfigFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "images");
  const Bytes image = Pattern(20 * kTrack, 7);
  dir.File("images/a.dsk", image);
  dir.File("images/.dorvane-new-00000000deadbeef", image);  // an upload cut off by a crash
  const std::string token = "a-token-of-some-length";
  dir.File("web-token", Bytes(token.begin(), token.end()));
  const quint16 port = FreeLoopbackPort();
  const std::string text = "listen = 127.0.0.1:" + std::to_string(port) +
                           "\nimages = images\ntoken_file = web-token\n";
  const QString config = Q(dir.File("serve.conf", Bytes(text.begin(), text.end())));
  const QString folder = Q(dir.path().string());
  ServedPty line({"--config", config}, folder);
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  EXPECT_TRUE(line.serve->log().contains(QStringLiteral("web page on http://127.0.0.1:%1/ for the images in "
                                                        "%2/images, with the token from %2/web-token\n")
                                             .arg(port)
                                             .arg(folder)))
      << line.serve->log().toStdString();
  EXPECT_TRUE(line.serve->log().contains(
      "removed .dorvane-new-00000000deadbeef from the images folder, left by an upload that did not finish\n"))
      << line.serve->log().toStdString();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "images/.dorvane-new-00000000deadbeef"));

  const auto call = [&](const std::string& request) {
    Socket s(port);
    s.Send(request);
    return s.ReadReply();
  };
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  EXPECT_EQ(call(RequestBytes("GET", "/api/state")).status, 401);
  const HttpReply load = call(RequestBytes("POST", "/api/drives/1/load",
                                           bearer + "Content-Type: application/json\r\n", R"({"image":"a.dsk"})"));
  ASSERT_EQ(load.status, 200) << load.raw;

  line.pty.Send(Read(1, 5, kTrack));
  EXPECT_EQ(line.pty.Receive(kTrack + 2, 3s), Frame(Track(image, 5)));
  const HttpReply state = call(RequestBytes("GET", "/api/state", bearer));
  EXPECT_NE(state.body.find(R"("drive":1,"enable":true,"head":true,"image":"a.dsk")"), std::string::npos)
      << state.body;
  EXPECT_NE(state.body.find(R"("track":5)"), std::string::npos) << state.body;

  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  // Stopped means closed: the port no longer answers.
  EXPECT_FALSE(Socket(port).ok());
}

// One exchange of each kind and the line the trace shows for it.
TEST(Serve, TraceLineForEachKindOfExchange) {
  TempDir dir;
  const Bytes image = Pattern(80 * kTrack, 5);
  const std::string path = dir.File("a.dsk", image);
  const Bytes master = Pattern(10 * kTrack, 8);
  const std::string masterPath = dir.File("master.dsk", master);
  ServedPty line({"--trace", "--drive", "1=" + Q(path), "--drive", "2=" + Q(masterPath), "--protect", "2"});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  EXPECT_TRUE(line.serve->log().contains(Q("drive 2: " + masterPath + ", 43840 bytes, 10 tracks of 4384 bytes, write-protected\n")))
      << line.serve->log().toStdString();
  const PtyPair& pty = line.pty;

  Bytes badSum = Read(1, 5, kTrack);
  badSum[9] ^= 0x40;
  const Bytes frame = Frame(Pattern(kTrack, 6));
  Bytes badFrame = frame;
  badFrame.back() ^= 0x01;

  struct Step {
    Bytes send;
    std::size_t answer;  // bytes that come back
  };
  struct Case {
    std::vector<Step> steps;
    QString line;  // after the time; "#" stands for the round trip's figures
  };
  const std::vector<Case> cases = {
      {{{Read(1, 5, kTrack), kTrack + 2}}, "READ drive 1 track 5 length 4384: frame of 4386 bytes, # ms"},
      {{{Writ(1, 2, kTrack), 10}, {frame, 10}}, "WRIT drive 1 track 2 length 4384: go-ahead, WSTA 0 written, # ms"},
      {{{Writ(1, 2, kTrack), 10}, {badFrame, 10}},
       "WRIT drive 1 track 2 length 4384: go-ahead, WSTA 2 frame short, late or with a bad sum; nothing written, # ms"},
      {{{Writ(7, 0, kTrack), 10}}, "WRIT drive 7 track 0 length 4384: refused, WRIT 1, # ms"},
      {{{Writ(2, 3, kTrack), 10}}, "WRIT drive 2 track 3 length 4384: refused, WRIT 1, drive write-protected, # ms"},
      {{{Stat(0x0105, 9), 10}}, "STAT drive 5 track 9: STAT mask 0x0006, # ms"},
      {{{Read(3, 0, kTrack), 0}}, "READ drive 3 track 0 length 4384: silent, empty drive, # ms"},
      {{{Read(1, 0, kTrack + 1), 0}}, "READ drive 1 track 0 length 4385: silent, length above 4384, # ms"},
      {{{Read(1, 80, kTrack), 0}},
       "READ drive 1 track 80 length 4384: silent, track not all in the image, or unreadable, # ms"},
      {{{badSum, 0}}, "READ: silent, bad block sum, # ms"},
      {{{Block("XYZW", 1, 2), 0}}, "XYZW: silent, unknown command, # ms"},
      {{{Hex("52 00 41"), 0}}, "<52 00 41>: silent, partial block of 3 bytes, # ms"},
  };
  const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
  const QRegularExpression figures(QStringLiteral(", \\d+\\.\\d\\d ms$"));
  int lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    for (const Step& step : c.steps) {
      pty.Send(step.send);
      EXPECT_EQ(pty.Receive(step.answer, 3s).size(), step.answer);
    }
    ASSERT_TRUE(line.serve->WaitForTraceLines(++lines)) << line.serve->trace().toStdString();
    QString got = line.serve->traceLines().constLast();
    ASSERT_TRUE(time.match(got).hasMatch()) << got.toStdString();
    got.remove(time);
    got.replace(figures, QStringLiteral(", # ms"));
    EXPECT_EQ(got, c.line);
  }
  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_EQ(line.serve->traceLines().size(), lines) << "one line a block";
  EXPECT_EQ(ReadAll(masterPath), master);
}

// A trace into a pipe nobody reads (the test reads nothing while the board
// plays) costs trace lines, never the serving: the board is answered after
// the pipe and the queue have filled, and once the pipe is read, one line
// says how many were dropped, and the trace goes on.
TEST(Serve, TraceIntoAPipeNobodyReads) {
  ServedPty line({"--trace"});
  ASSERT_TRUE(line.serving) << line.serve->log().toStdString();
  const PtyPair& pty = line.pty;
  // Lines of some 55 bytes: a 64 KiB pipe and the queue of 1024 fill well
  // before this.
  constexpr int kBlocks = 4000;
  for (int i = 0; i < kBlocks; ++i) {
    pty.Send(Stat(0, 0));
    ASSERT_EQ(pty.Receive(10, 3s), Block(kStat, 0, 0)) << "block " << i;
  }
  const QRegularExpression report(QStringLiteral("^dorvane-serve: (\\d+) trace lines dropped: the output was not being read$"));
  ASSERT_TRUE(line.serve->WaitForTrace(QStringLiteral(" trace lines dropped: "))) << line.serve->log().toStdString();
  pty.Send(Stat(0x0003, 1));
  EXPECT_EQ(pty.Receive(10, 3s), Block(kStat, 0, 0));
  ASSERT_TRUE(line.serve->WaitForTrace(QStringLiteral("STAT drive 3 track 1: STAT mask 0x0000")));

  QStringList lines = line.serve->traceLines();
  ASSERT_GE(lines.size(), 2);
  const QString last = lines.takeLast();
  EXPECT_TRUE(last.contains(" STAT drive 3 track 1: STAT mask 0x0000, ")) << last.toStdString();
  // The serving thread runs ahead of the trace, so lines of blocks served
  // before the reader came back may follow the report; the report is where
  // the gap is, once.
  int reports = 0;
  int droppedCount = 0;
  int traced = 0;
  for (const QString& l : lines) {
    if (const QRegularExpressionMatch dropped = report.match(l); dropped.hasMatch()) {
      ++reports;
      droppedCount += dropped.captured(1).toInt();
      continue;
    }
    ++traced;
    EXPECT_TRUE(l.contains(" STAT drive 0 track 0: STAT mask 0x0000, ")) << l.toStdString();
  }
  EXPECT_EQ(reports, 1) << line.serve->trace().right(500).toStdString();
  EXPECT_EQ(traced + droppedCount, kBlocks);

  line.serve->Signal(SIGTERM);
  EXPECT_EQ(line.serve->WaitForExit(), 0);
  EXPECT_TRUE(line.serve->log().endsWith("images and port closed; stopped\n")) << line.serve->log().toStdString();
}

}  // namespace
}  // namespace dorvane::testing
