// dorvane-board-sim: plays the board's side of the command link on a serial
// port or a new pseudo-terminal, runs one scenario and reports.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_sim/board_client.h"
#include "board_sim/pty_board_line.h"
#include "board_sim/report.h"
#include "board_sim/scenarios.h"
#include "board_sim/serial_board_line.h"

namespace {

using namespace dorvane;

constexpr int kPtyWaitSeconds = 120;

const char* const kDescription = R"(Plays the floppy controller board's side of Dorvane's serial link.

Scenarios:
  stat        send "STAT" for --drive, --head, --track; print the loaded-slot mask
  read        read --tracks of --drive with --length; with --reference, compare
              each track with the file's bytes at track x length
  write       write a pattern (--seed) to each of --tracks, expecting "WRIT" 0 and
              "WSTA" 0, then read each back and compare
  raw HEX...  send bytes as they are ("52 45 41 44 ..." or "52454144"; a lone ","
              leaves a quiet gap); print what comes back within --timeout

The line: --port NAME (ttyUSB0, /dev/ttyUSB0, COM3) at --baud, 8N1, no flow
control; or --pty, a new pseudo-terminal pair whose slave name is printed
("pts/7"), then "STAT" is retried quietly until the other side answers (--wait).

Board time-outs: --timeout for a "READ" frame, a "WRIT" or "STAT" reply, 6 s for
"WSTA", each plus the line time at --baud; a track not answered is a time-out.

Exit status: 0 all good; 1 a mismatch (data, a frame sum, a status or a reply
block not as expected); 2 a time-out; 3 both; 4 could not run (bad arguments,
a port or file that cannot be opened, no answer within --wait).)";

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int CannotRun(const QString& why) {
  std::fprintf(stderr, "dorvane-board-sim: %s\n", qPrintable(why));
  return kExitCannotRun;
}

// The value of a numeric option within bounds, or nothing.
std::optional<int> IntOption(const QCommandLineParser& parser, const QString& name, int low,
                             int high, QString& error) {
  bool ok = false;
  const int value = parser.value(name).toInt(&ok);
  if (!ok || value < low || value > high) {
    error = QStringLiteral("--%1 must be a number from %2 to %3").arg(name).arg(low).arg(high);
    return std::nullopt;
  }
  return value;
}

struct Line {
  std::unique_ptr<BoardLine> line;
  QString description;
  int baudRate = 0;  // 0: a pseudo-terminal, which has no speed
  std::function<void()> beforeRetry;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("dorvane-board-sim"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  parser.addHelpOption();
  parser.addPositionalArgument(QStringLiteral("scenario"),
                               QStringLiteral("stat, read, write or raw."));
  parser.addPositionalArgument(QStringLiteral("hex"), QStringLiteral("Bytes for raw."),
                               QStringLiteral("[HEX...]"));
  const auto opt = [&](const char* name, const char* help, const char* valueName = nullptr,
                       const char* fallback = nullptr) {
    QCommandLineOption option(QString::fromLatin1(name), QString::fromLatin1(help));
    if (valueName) option.setValueName(QString::fromLatin1(valueName));
    if (fallback) option.setDefaultValue(QString::fromLatin1(fallback));
    parser.addOption(option);
  };
  opt("port", "Serial port to play the board on.", "name");
  opt("pty", "Play the board on a new pseudo-terminal pair (Linux, macOS).");
  opt("baud", "Baud rate of --port, default 460800 (custom rates such as 403200 work on Linux).", "rate",
      "460800");
  opt("drive", "Drive number: 0 to 15 (stat: 0 to 255); default 0.", "D", "0");
  opt("head", "stat: head-load flag, 0 (not loaded, the default) to 255.", "H", "0");
  opt("track", "stat: track number, 0 to 65535; default 0.", "T", "0");
  opt("tracks", "read, write: track range, A-B or A, 0 to 4095.", "A-B");
  opt("length", "read, write: track length in bytes, 0 to 65535 (Dorvane serves up to 4384).",
      "L");
  opt("reference", "read: image file whose bytes the tracks must equal.", "file");
  opt("seed", "write: seed of the pattern written, default 1; round r of --repeat uses seed + r.", "N",
      "1");
  opt("repeat", "Run the scenario's exchanges this many times; default 1.", "N", "1");
  opt("timeout", "Board time-out in ms for a frame or reply, beyond the line time; default 1000.", "ms",
      "1000");
  opt("wait",
      "Seconds to retry \"STAT\" until the other side answers before the scenario "
      "(default 120 with --pty, 0 with --port: none).",
      "s");
  parser.process(app);

  QString error;
  const QStringList args = parser.positionalArguments();
  if (args.isEmpty()) return CannotRun(QStringLiteral("no scenario given; see --help"));
  const QString scenario = args.first();
  if (scenario != "stat" && scenario != "read" && scenario != "write" && scenario != "raw")
    return CannotRun(QStringLiteral("unknown scenario \"%1\"; see --help").arg(scenario));
  if (scenario != "raw" && args.size() > 1)
    return CannotRun(QStringLiteral("unexpected argument \"%1\"").arg(args[1]));
  if (parser.isSet("port") == parser.isSet("pty"))
    return CannotRun(QStringLiteral("give either --port NAME or --pty"));

  const bool onTracks = scenario == "read" || scenario == "write";
  const auto drive = IntOption(parser, "drive", 0, onTracks ? 15 : 255, error);
  const auto head = IntOption(parser, "head", 0, 255, error);
  const auto track = IntOption(parser, "track", 0, 65535, error);
  const auto repeat = IntOption(parser, "repeat", 1, 1'000'000, error);
  const auto timeoutMs = IntOption(parser, "timeout", 1, 600'000, error);
  const auto baud = IntOption(parser, "baud", 1, 100'000'000, error);
  const auto seed = IntOption(parser, "seed", 0, 2'147'483'647, error);
  const bool pty = parser.isSet("pty");
  std::optional<int> waitSeconds = pty ? kPtyWaitSeconds : 0;
  if (parser.isSet("wait")) waitSeconds = IntOption(parser, "wait", 0, 86'400, error);
  if (!error.isEmpty()) return CannotRun(error);

  std::optional<TrackRange> tracks;
  std::optional<int> length;
  if (onTracks) {
    if (!parser.isSet("tracks") || !parser.isSet("length"))
      return CannotRun(QStringLiteral("%1 needs --tracks A-B and --length L").arg(scenario));
    tracks = ParseTrackRange(parser.value("tracks").toStdString());
    if (!tracks) return CannotRun(QStringLiteral("--tracks must be A-B or A, 0 to 4095, A <= B"));
    length = IntOption(parser, "length", 0, 65535, error);
    if (!length) return CannotRun(error);
  }

  std::optional<std::vector<std::vector<std::uint8_t>>> raw;
  if (scenario == "raw") {
    std::vector<std::string> words;
    for (qsizetype i = 1; i < args.size(); ++i) words.push_back(args[i].toStdString());
    raw = ParseRawHex(words);
    if (!raw) return CannotRun(QStringLiteral("raw needs hex bytes: an even number of digits"));
  }

  std::optional<std::vector<std::uint8_t>> reference;
  if (scenario == "read" && parser.isSet("reference")) {
    std::string why;
    reference = LoadReference(parser.value("reference"),
                              static_cast<std::size_t>(tracks->last + 1) *
                                  static_cast<std::size_t>(*length),
                              why);
    if (!reference) return CannotRun(QString::fromStdString(why));
  }

  Line line;
  if (pty) {
#ifdef Q_OS_UNIX
    std::string why;
    auto ptyLine = PtyBoardLine::Create(why);
    if (!ptyLine) return CannotRun(QString::fromStdString(why));
    Print("pty: " + ptyLine->portName() + " (" + ptyLine->slavePath() + ")\n");
    line.description = QString::fromStdString(ptyLine->portName());
    line.beforeRetry = [p = ptyLine.get()] { p->DropUnread(); };
    line.line = std::move(ptyLine);
#else
    return CannotRun(QStringLiteral("--pty needs a POSIX system"));
#endif
  } else {
    auto serial = std::make_unique<SerialBoardLine>();
    const QString why = serial->Open(parser.value("port"), *baud);
    if (!why.isEmpty()) return CannotRun(why);
    line.description = QStringLiteral("%1 at %2 baud").arg(parser.value("port")).arg(*baud);
    line.baudRate = *baud;
    line.line = std::move(serial);
  }

  BoardTimeouts timeouts;
  timeouts.reply = std::chrono::milliseconds(*timeoutMs);
  timeouts.baudRate = line.baudRate;
  BoardClient client(*line.line, timeouts);

  if (*waitSeconds > 0) {
    Print("waiting up to " + std::to_string(*waitSeconds) + " s for an answer on " +
          line.description.toStdString() + "\n");
    if (!client.AwaitAnswer(std::chrono::seconds(*waitSeconds), line.beforeRetry))
      return CannotRun(QStringLiteral("no answer on %1 within %2 s")
                           .arg(line.description)
                           .arg(*waitSeconds));
    Print("answered\n");
  }

  Report report;
  if (scenario == "stat") {
    Print("stat: drive " + std::to_string(*drive) + ", head " + std::to_string(*head) +
          ", track " + std::to_string(*track) + ", on " + line.description.toStdString() + "\n");
    report = RunStat(client, *drive, *head, *track, *repeat);
  } else if (scenario == "raw") {
    Print("raw: on " + line.description.toStdString() + "\n");
    report = RunRaw(client, *raw, timeouts.reply);
  } else {
    Print(scenario.toStdString() + ": drive " + std::to_string(*drive) + ", tracks " +
          std::to_string(tracks->first) + "-" + std::to_string(tracks->last) + ", length " +
          std::to_string(*length) + ", on " + line.description.toStdString() + "\n");
    const auto size = static_cast<std::size_t>(*length);
    report = scenario == "read"
                 ? RunRead(client, *drive, *tracks, size,
                           reference ? std::optional<std::span<const std::uint8_t>>(*reference)
                                     : std::nullopt,
                           *repeat)
                 : RunWrite(client, *drive, *tracks, size, static_cast<std::uint32_t>(*seed),
                            *repeat);
  }
  if (scenario == "raw") {
    // Nothing was expected of the answer: what came is the result.
    for (const auto& note : report.lines()) Print(note + "\n");
  } else {
    Print(report.Text());
  }
  return report.ExitCode();
}
