/*
 * Turns the program's arguments, or one line of a script, into a checked request, or into a
 * failure that says what is wrong. One option table drives it: AddOptions feeds the table to Qt's
 * parser, and the scenario list of each entry decides where that option may appear.
 * ParseCommandLine handles help, version and the options of the whole run, then either leaves the
 * scenarios to a script or passes the words to ScenarioFrom. ParseScriptLine ends in the same
 * ScenarioFrom, so a scenario obeys the same rules in both places. Nothing here opens the port or
 * the script.
 */
#include "board_sim/command_line.h"

#include <QCommandLineParser>
#include <QProcess>
#include <string>

namespace dorvane {

namespace {

// Shown as the description in the --help text. Its limits and defaults are written out by hand and
// repeat those in the option table and the checks below, so a change to one needs the other
// changed too.
const char* const kDescription =
    R"help(Plays the floppy controller board's side of Dorvane's serial link.

Scenarios:
  stat        send "STAT" for --drive, --head, --track; print the loaded-slot mask
  read        read --tracks of --drive with --length; with --reference, compare
              each track with the file's bytes at track x length
  write       write a pattern (--seed) to each of --tracks, expecting "WRIT" 0 and
              "WSTA" 0, then read each back and compare
  raw HEX...  send bytes as they are ("52 45 41 44 ..." or "52454144"; a lone ","
              leaves a quiet gap); print what comes back within --timeout

A read or write first asks "STAT" (for no drive) which drives hold an image.
When its drive holds none, it says so ("drive 1 holds no image (STAT mask
0x0001)") and does not run: that counts as could not run (4), since nothing
on the line was tested. With --wait-loaded it asks again instead, every
250 ms, until the drive holds an image, for up to --wait seconds.

The line: --port NAME (ttyUSB0, /dev/ttyUSB0, COM3) at --baud, 8N1, no flow
control; or --pty, a new pseudo-terminal pair whose slave name is printed
("pts/7"), then "STAT" is retried quietly until the other side answers (--wait).
The pair lasts as long as the run: to run several scenarios on it, give them
with --script.

--script FILE runs the scenarios written in FILE one after another on the
same port or pty: one scenario per line of text, in the words of the command
line without the options of the whole run (--port, --pty, --baud, --wait,
--wait-loaded, --script), for example "read --tracks 0-79 --length 4384".
Blank lines and lines starting with # are skipped, and every line is checked
before the first one runs. With FILE "-" the lines come from the standard
input as they are typed, until its end (Ctrl-D); a line that cannot run is
reported and the next one read.

On a terminal a line counts the exchanges while a scenario runs, and is
wiped before the report; when the output is not a terminal (a log, a pipe),
that line is left out.

Board time-outs: --timeout for a "READ" frame, a "WRIT" or "STAT" reply, 6 s for
"WSTA", each plus the line time at --baud; a track not answered is a time-out.

Exit status: 0 all good; 1 a mismatch (data, a frame sum, a status or a reply
block not as expected); 2 a time-out; 3 both; 4 could not run (bad arguments,
a port or file that cannot be opened, no answer within --wait, the drive of a
read or write holding no image). With --script each of 1, 2 and 4 is set when
any of its scenarios had it: 5 is a mismatch in one and another that could
not run.)help";

// Also the default for --wait-loaded on a real port, not just for --pty.
constexpr int kPtyWaitSeconds = 120;

// Which scenarios take an option; line options are the whole run's.
struct OptionEntry {
  const char* name;
  const char* help;
  const char* valueName;  // nullptr: a flag
  // With nullptr an unset option reads as an empty string, which IntOption rejects, so such an
  // option has to be tested with isSet before its number is read.
  const char* fallback;
  QStringList scenarios;  // empty: a line option
};

// The order here is the order of the options in the help text, and also the order in which
// misplaced options are looked for, so it decides which one an error names. An entry with an empty
// scenario list is refused on script lines; an entry with a filled list is refused next to
// --script.
const std::vector<OptionEntry>& Options() {
  static const std::vector<OptionEntry> options{
      {"port", "Serial port to play the board on.", "name", nullptr, {}},
      {"pty", "Play the board on a new pseudo-terminal pair (Linux, macOS).", nullptr, nullptr, {}},
      {"baud",
       "Baud rate of --port, default 460800 (custom rates such as 403200 work on Linux).",
       "rate",
       "460800",
       {}},
      {"wait",
       "Seconds to retry \"STAT\" until the other side answers before the first scenario, "
       "and with --wait-loaded until each read's or write's drive holds an image "
       "(default 120 with --pty or --wait-loaded, otherwise 0: none).",
       "s",
       nullptr,
       {}},
      {"wait-loaded",
       "read, write: wait (--wait) until the drive holds an image instead of stopping.",
       nullptr,
       nullptr,
       {}},
      {"script",
       "Run the scenarios of this file (\"-\": the standard input), one a line.",
       "file",
       nullptr,
       {}},
      {"drive",
       "Drive number: 0 to 15 (stat: 0 to 255); default 0.",
       "D",
       "0",
       {"stat", "read", "write"}},
      {"head", "stat: head-load flag, 0 (not loaded, the default) to 255.", "H", "0", {"stat"}},
      {"track", "stat: track number, 0 to 65535; default 0.", "T", "0", {"stat"}},
      {"tracks",
       "read, write: track range, A-B or A, 0 to 4095.",
       "A-B",
       nullptr,
       {"read", "write"}},
      {"length",
       "read, write: track length in bytes, 0 to 65535 (Dorvane serves up to 4384).",
       "L",
       nullptr,
       {"read", "write"}},
      {"reference",
       "read: image file whose bytes the tracks must equal.",
       "file",
       nullptr,
       {"read"}},
      {"seed",
       "write: seed of the pattern written, default 1; round r of --repeat uses seed + r.",
       "N",
       "1",
       {"write"}},
      {"repeat",
       "stat, read, write: run the exchanges this many times; default 1.",
       "N",
       "1",
       {"stat", "read", "write"}},
      {"timeout",
       "Board time-out in ms for a frame or reply, beyond the line time; default 1000.",
       "ms",
       "1000",
       {"stat", "read", "write", "raw"}},
  };
  return options;
}

void AddOptions(QCommandLineParser& parser) {
  for (const OptionEntry& entry : Options()) {
    QCommandLineOption option(QString::fromLatin1(entry.name), QString::fromLatin1(entry.help));
    // Qt takes an option without a value name for a flag, so leaving the name out of an entry
    // would make the parser stop accepting a value for it.
    if (entry.valueName) option.setValueName(QString::fromLatin1(entry.valueName));
    if (entry.fallback) option.setDefaultValue(QString::fromLatin1(entry.fallback));
    parser.addOption(option);
  }
}

// The value of a numeric option within bounds.
Result<int> IntOption(const QCommandLineParser& parser, const QString& name, int low, int high) {
  // An empty or non-numeric value clears ok and so fails just like one out of bounds: "read
  // --drive 16" gives "--drive must be a number from 0 to 15". For an option that was not given,
  // the fallback from the table is what gets parsed.
  bool ok = false;
  const int value = parser.value(name).toInt(&ok);
  if (!ok || value < low || value > high)
    return Status::Failure(
        QStringLiteral("--%1 must be a number from %2 to %3").arg(name).arg(low).arg(high));
  return value;
}

// Checks run from the general to the particular: the name, stray words, options that belong to
// another scenario, numbers, then what the one scenario needs. The reference file is loaded last,
// so a mistake in the words is reported before any file is read.
Result<ScenarioRequest> ScenarioFrom(const QCommandLineParser& parser, const QStringList& args) {
  if (args.isEmpty()) return Status::Failure("no scenario given; see --help");
  ScenarioRequest s;
  s.name = args.first();
  if (s.name != "stat" && s.name != "read" && s.name != "write" && s.name != "raw")
    return Status::Failure(QStringLiteral("unknown scenario \"%1\"; see --help").arg(s.name));
  if (s.name != "raw" && args.size() > 1)
    return Status::Failure(QStringLiteral("unexpected argument \"%1\"").arg(args[1]));
  // isSet is true only for options really given, not for defaults, so "raw" passes although
  // --drive has a fallback, while "raw --drive 3" fails with "--drive is not for raw". Options of
  // the whole run are passed over here; ParseScriptLine refuses them itself.
  for (const OptionEntry& entry : Options()) {
    const QString name = QString::fromLatin1(entry.name);
    if (!entry.scenarios.isEmpty() && parser.isSet(name) && !entry.scenarios.contains(s.name))
      return Status::Failure(QStringLiteral("--%1 is not for %2; see --help").arg(name, s.name));
  }

  // All six numbers are parsed whatever the scenario, which works because each has a fallback
  // within its bounds. A "stat" may name drives up to 255, while tracks are read and written on
  // drives 0 to 15 only.
  const Result<int> drive = IntOption(parser, "drive", 0, s.onTracks() ? 15 : 255);
  const Result<int> head = IntOption(parser, "head", 0, 255);
  const Result<int> track = IntOption(parser, "track", 0, 65535);
  const Result<int> repeat = IntOption(parser, "repeat", 1, 1'000'000);
  const Result<int> timeoutMs = IntOption(parser, "timeout", 1, 600'000);
  // The upper bound is the largest 32-bit int, since the value is parsed as an int before it
  // becomes unsigned.
  const Result<int> seed = IntOption(parser, "seed", 0, 2'147'483'647);
  // The first option that is wrong is the one named.
  for (const Status& parsed :
       {drive.status(), head.status(), track.status(), repeat.status(), timeoutMs.status(), seed.status()})
    if (!parsed.ok()) return parsed;
  // Reading the values is allowed only from here on, after the loop above has found all six
  // results good.
  s.drive = *drive;
  s.head = *head;
  s.track = *track;
  s.repeat = *repeat;
  s.timeout = std::chrono::milliseconds(*timeoutMs);
  s.seed = static_cast<std::uint32_t>(*seed);

  if (s.onTracks()) {
    // Neither option has a fallback, so a missing one is caught here with a message that names
    // both.
    if (!parser.isSet("tracks") || !parser.isSet("length"))
      return Status::Failure(QStringLiteral("%1 needs --tracks A-B and --length L").arg(s.name));
    const auto tracks = ParseTrackRange(parser.value("tracks").toStdString());
    if (!tracks) return Status::Failure("--tracks must be A-B or A, 0 to 4095, A <= B");
    s.tracks = *tracks;
    const Result<int> length = IntOption(parser, "length", 0, 65535);
    if (!length.ok()) return length.status();
    s.length = static_cast<std::size_t>(*length);
  }

  if (s.name == "raw") {
    std::vector<std::string> words;
    // Starts at 1 because the first word is the scenario name itself.
    for (qsizetype i = 1; i < args.size(); ++i) words.push_back(args[i].toStdString());
    Result<std::vector<std::vector<std::uint8_t>>> raw = ParseRawHex(words);
    if (!raw.ok()) return Status::Failure("raw: " + raw.error());
    s.raw = std::move(raw).value();
  }

  if (s.name == "read" && parser.isSet("reference")) {
    // Track offsets count from track 0 of the file, so the size asked for reaches the end of the
    // last track, not just the length of the range: tracks 10-19 of 4384 bytes need 20 * 4384 =
    // 87680 bytes.
    Result<std::vector<std::uint8_t>> reference =
        LoadReference(parser.value("reference"), static_cast<std::size_t>(s.tracks.last + 1) * s.length);
    if (!reference.ok()) return reference.status();
    s.reference = std::move(reference).value();
  }
  return s;
}

}  // namespace

Result<CommandLine> ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("scenario"),
                               QStringLiteral("stat, read, write or raw (none with --script)."));
  parser.addPositionalArgument(QStringLiteral("hex"), QStringLiteral("Bytes for raw."),
                               QStringLiteral("[HEX...]"));
  AddOptions(parser);
  // Parsed, not processed: Qt's own handling ends the program with status 1,
  // which here means a mismatch.
  if (!parser.parse(arguments)) return Status::Failure(parser.errorText());
  CommandLine c;
  // Help and version are answered before the other checks, so they work without --port or --pty.
  if (parser.isSet("help") || parser.isSet("help-all")) {
    c.help = true;
    // Qt begins this text with "Usage: " and the path the program was started by. Those seven
    // leading characters are why the replacement below starts at index 7.
    c.helpText = parser.helpText();
    // The program's name, not the path it was started by (man pages are
    // made from this text).
    if (!arguments.isEmpty() && c.helpText.startsWith(QStringLiteral("Usage: ") + arguments.first()))
      c.helpText.replace(7, arguments.first().size(), QStringLiteral("dorvane-board-sim"));
    return c;
  }
  if (parser.isSet("version")) {
    // Version output travels as help text, so a caller has one case to handle: print helpText and
    // run nothing.
    c.help = true;
    c.helpText = QStringLiteral("dorvane-board-sim " DORVANE_VERSION "\n");
    return c;
  }

  // The two flags are equal when both or neither were given, so one comparison refuses both
  // mistakes.
  if (parser.isSet("port") == parser.isSet("pty")) return Status::Failure("give either --port NAME or --pty");
  c.line.pty = parser.isSet("pty");
  c.line.port = parser.value("port");
  c.line.waitLoaded = parser.isSet("wait-loaded");
  const Result<int> baud = IntOption(parser, "baud", 1, 100'000'000);
  if (!baud.ok()) return baud.status();
  // An explicit --wait wins over the default, even when it is 0: --port alone gives 0 seconds,
  // --pty alone 120, and --pty --wait 5 gives 5.
  Result<int> wait = c.line.pty || c.line.waitLoaded ? kPtyWaitSeconds : 0;
  if (parser.isSet("wait")) wait = IntOption(parser, "wait", 0, 86'400);
  if (!wait.ok()) return wait.status();
  c.line.baud = *baud;
  c.line.waitSeconds = *wait;

  const QStringList args = parser.positionalArguments();
  if (parser.isSet("script")) {
    c.line.script = parser.value("script");
    // Stray words and scenario options are refused rather than ignored, since a user could
    // otherwise believe that they apply to every line of the script.
    if (!args.isEmpty())
      return Status::Failure(
          QStringLiteral("with --script the scenarios come from the script, not \"%1\"").arg(args.first()));
    for (const OptionEntry& entry : Options()) {
      const QString name = QString::fromLatin1(entry.name);
      if (!entry.scenarios.isEmpty() && parser.isSet(name))
        return Status::Failure(QStringLiteral("with --script, --%1 goes on the script's lines").arg(name));
    }
    // The scenario stays empty, which goes with a script being named. The script's own lines are
    // not looked at here.
    return c;
  }

  Result<ScenarioRequest> scenario = ScenarioFrom(parser, args);
  if (!scenario.ok()) return scenario.status();
  // Tested for a single scenario only: a script has already returned above, so its run may combine
  // --wait-loaded with "stat" or "raw" lines.
  if (c.line.waitLoaded && !scenario->onTracks())
    return Status::Failure("--wait-loaded is for read and write");
  c.scenario = std::move(scenario).value();
  return c;
}

// Blanks before the '#' do not matter, so an indented comment is skipped too. A '#' after other
// words is not a comment: "stat # first" reaches the parser and fails on the unexpected argument
// "#".
bool SkippedScriptLine(const QString& line) {
  const QString trimmed = line.trimmed();
  return trimmed.isEmpty() || trimmed.startsWith(u'#');
}

// A blank line fails here with "no scenario given", so test it with SkippedScriptLine first. The
// help and version options are not added to this parser, so they are errors on a script line.
Result<ScenarioRequest> ParseScriptLine(const QString& line) {
  QCommandLineParser parser;
  AddOptions(parser);
  // Qt skips the first entry as the program's name, so a filler word goes in front; without it the
  // scenario name would be lost. splitCommand keeps text in double quotes together, which lets a
  // reference path contain spaces.
  if (!parser.parse(QStringList{QStringLiteral("script")} + QProcess::splitCommand(line)))
    return Status::Failure(parser.errorText());
  // The mirror image of the check made with --script: here the options with an empty scenario list
  // are the misplaced ones. The default of --baud does not trip it, because isSet ignores
  // defaults.
  for (const OptionEntry& entry : Options()) {
    const QString name = QString::fromLatin1(entry.name);
    if (entry.scenarios.isEmpty() && parser.isSet(name))
      return Status::Failure(QStringLiteral("--%1 goes on the command line, for the whole run").arg(name));
  }
  return ScenarioFrom(parser, parser.positionalArguments());
}

}  // namespace dorvane
