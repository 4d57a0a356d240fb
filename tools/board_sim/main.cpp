// dorvane-board-sim: plays the board's side of the command link on a serial
// port or a new pseudo-terminal, runs one scenario or a script of them and
// reports.
#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include "board_sim/board_client.h"
#include "board_sim/command_line.h"
#include "board_sim/pty_board_line.h"
#include "board_sim/report.h"
#include "board_sim/scenarios.h"
#include "board_sim/serial_board_line.h"

namespace {

using namespace dorvane;
using Clock = std::chrono::steady_clock;

// Flushes each time because a pipe or file buffers stdout in blocks, and because the prompt and
// the progress line end without a newline, so on a terminal they could otherwise stay unseen.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Hands the exit code back so a caller can report and leave in one return statement. The script
// loop calls it for the message alone and ORs the code in itself.
int CannotRun(const QString& why) {
  std::fprintf(stderr, "dorvane-board-sim: %s\n", qPrintable(why));
  return kExitCannotRun;
}

int CannotRun(const Status& why) { return CannotRun(QString::fromStdString(why.error())); }

bool IsTerminal(std::FILE* stream) {
#ifdef Q_OS_WIN
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

std::string MaskHex(std::uint16_t mask) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", mask);
  return hex;
}

// One line that a run rewrites in place with its count of exchanges, on a
// terminal only; a log or a pipe gets the report alone.
class ProgressLine {
 public:
  // A line that is not shown hands out empty callbacks, so width_ stays 0 and Clear prints
  // nothing.
  explicit ProgressLine(bool shown) : shown_(shown) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The callback keeps a pointer to this object, so the ProgressLine must outlive the run it is
  // given to. The scenario's name is copied into the callback.
  Progress For(const QString& scenario) {
    if (!shown_) return {};
    return [this, kind = scenario.toStdString()](const Report& r, std::size_t done,
                                                 std::size_t total) {
      // The first at once, then a few a second: a terminal is slow to redraw.
      const auto now = Clock::now();
      // A width of 0 means nothing stands on the line, so the first count of each scenario skips
      // the time check. The last count may be left out, which does no harm as the report follows
      // it.
      if (width_ > 0 && now - last_ < std::chrono::milliseconds(200)) return;
      last_ = now;
      Show(kind + ": " + std::to_string(done) + "/" + std::to_string(total) + " exchanges, " +
           std::to_string(r.mismatches()) + " mismatches, " + std::to_string(r.timeouts()) +
           " time-outs");
    };
  }

  // Overwrites the text with blanks and returns to the first column, so what is printed next
  // starts clean. Setting the width to 0 also makes a second call, such as the destructor's, do
  // nothing.
  void Clear() {
    if (width_ == 0) return;
    Print("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

 private:
  void Show(const std::string& text) {
    std::string line = "\r" + text;
    // Blanks cover the tail of a longer text: after 40 characters, a text of 38 gets two spaces.
    if (text.size() < width_) line += std::string(width_ - text.size(), ' ');
    // Keeps the greatest length shown so far, not the latest, so Clear wipes everything that was
    // ever drawn.
    width_ = std::max(width_, text.size());
    Print(line);
  }

  bool shown_;
  std::size_t width_ = 0;
  Clock::time_point last_{};
};

// Shared by the whole run: each BoardClient made on it gets the same line and a pointer to the
// same counters, so this object must outlive them.
struct Line {
  std::unique_ptr<BoardLine> line;
  std::string description;
  int baudRate = 0;  // 0: a pseudo-terminal, which has no speed
  // Handed to the waiting calls. Left empty for a serial port; on a pseudo-terminal it drops the
  // tries nobody has read.
  std::function<void()> beforeRetry;
  // The whole run's, from the board's side.
  LineCounters counters;
};

// Opens the line the command line names.
Status OpenLine(const LineRequest& request, Line& line) {
  if (request.pty) {
#ifdef Q_OS_UNIX
    Result<std::unique_ptr<PtyBoardLine>> created = PtyBoardLine::Create();
    if (!created.ok()) return created.status();
    std::unique_ptr<PtyBoardLine> ptyLine = std::move(created).value();
    // Printed before any waiting starts, since the user needs the slave's name to point the
    // program under test at it.
    Print("pty: " + ptyLine->portName() + " (" + ptyLine->slavePath() + ")\n");
    line.description = ptyLine->portName();
    // The raw pointer is taken before the move below. Moving the unique_ptr leaves the object
    // where it is, so the pointer holds as long as line.line keeps that object.
    line.beforeRetry = [p = ptyLine.get()] { p->DropUnread(); };
    line.line = std::move(ptyLine);
    return {};
#else
    return Status::Failure("--pty needs a POSIX system");
#endif
  }
  auto serial = std::make_unique<SerialBoardLine>();
  // The line is filled in only after a successful open; on failure it keeps its empty defaults and
  // main stops.
  if (Status opened = serial->Open(request.port, request.baud); !opened.ok()) return opened;
  line.description =
      QStringLiteral("%1 at %2 baud").arg(request.port).arg(request.baud).toStdString();
  line.baudRate = request.baud;
  line.line = std::move(serial);
  return {};
}

// Before a read or write: does its drive hold an image? Nothing when the
// scenario may run, else its exit code, having said why.
std::optional<int> CheckDriveLoaded(BoardClient& client, const ScenarioRequest& s,
                                    const LineRequest& request, const Line& line) {
  // One bit per drive: drive 3 gives 0x0008, so a mask of 0x0009 holds it and a mask of 0x0001
  // does not.
  const auto bit = static_cast<std::uint16_t>(1u << s.drive);
  const auto holds = [bit](std::uint16_t mask) { return (mask & bit) != 0; };
  const std::string drive = "drive " + std::to_string(s.drive);
  // A single STAT comes first, so a drive that is already loaded costs one exchange and no waiting
  // message.
  const BoardExchange e = client.Stat(255, 0, 0);
  if (e.ok() && holds(e.value)) return std::nullopt;
  if (request.waitLoaded) {
    const std::string seconds = std::to_string(request.waitSeconds) + " s";
    Print("waiting up to " + seconds + " for " + drive + " to hold an image\n");
    // The wait also covers a first STAT that failed, not just one whose mask lacked the drive.
    const auto mask =
        client.AwaitMask(std::chrono::seconds(request.waitSeconds), holds, line.beforeRetry);
    // The wait can end with a mask that still lacks the drive, so having a mask is not enough and
    // the bit is tested again. No mask at all means nothing answered, which gets its own message
    // below.
    if (mask && holds(*mask)) return std::nullopt;
    Print(mask
              ? drive + " holds no image (STAT mask " + MaskHex(*mask) + ") after " + seconds + "\n"
              : "no answer to \"STAT\" on " + line.description + " within " + seconds + "\n");
    Print("result: not run\n");
    return kExitCannotRun;
  }
  if (!e.ok()) {
    // No answer, or a damaged one: the line's fault, reported as one.
    Report report;
    // Going through a Report gives the failure the same exit code as one inside a scenario: a
    // time-out yields 2 and a bad sum 1, not the 4 of a scenario that was not run.
    report.Add("STAT", e, "\"STAT\" before the " + s.name.toStdString());
    Print(report.Text());
    return report.ExitCode();
  }
  Print(drive + " holds no image (STAT mask " + MaskHex(e.value) +
        "); load it first, or give --wait-loaded\n");
  Print("result: not run\n");
  return kExitCannotRun;
}

// Makes a fresh client for each scenario, because the reply time-out belongs to the scenario,
// while the line and its counters carry on from one to the next. Returns the scenario's exit code,
// which main either returns or merges into the script's.
int RunScenario(const ScenarioRequest& s, const LineRequest& request, Line& line,
                ProgressLine& progress) {
  BoardTimeouts timeouts;
  timeouts.reply = s.timeout;
  timeouts.baudRate = line.baudRate;
  BoardClient client(*line.line, timeouts, &line.counters);
  const std::string on = "on " + line.description;
  const std::string repeat = "repeat " + std::to_string(s.repeat);

  if (s.name == "raw") {
    Print("raw: " + on + "\n");
    // Nothing was expected of the answer: what came is the result.
    const Report report = RunRaw(client, s.raw, timeouts.reply);
    // Prints the notes alone and not Text(), which would add counts and a verdict that mean
    // nothing here.
    for (const auto& note : report.lines()) Print(note + "\n");
    return kExitGood;
  }
  if (s.name == "stat") {
    Print("stat: drive " + std::to_string(s.drive) + ", head " + std::to_string(s.head) +
          ", track " + std::to_string(s.track) + ", " + repeat + ", " + on + "\n");
    const Report report = RunStat(client, s.drive, s.head, s.track, s.repeat, progress.For(s.name));
    // The progress text has no newline of its own, so it must go before the report or the two
    // would share a line.
    progress.Clear();
    Print(report.Text());
    return report.ExitCode();
  }

  Print(s.name.toStdString() + ": drive " + std::to_string(s.drive) + ", tracks " +
        std::to_string(s.tracks.first) + "-" + std::to_string(s.tracks.last) + ", length " +
        std::to_string(s.length) + ", " + repeat + ", " + on + "\n");
  // Only reads and writes get this far, as raw and stat have returned above and need no image. A
  // value here is the exit code of a scenario that must not start.
  if (const auto stop = CheckDriveLoaded(client, s, request, line)) return *stop;
  // Any name other than "read" falls through to the write. A new scenario therefore needs its own
  // branch above, or it would overwrite tracks. The reference is passed as a view into s, not as a
  // copy.
  const Report report =
      s.name == "read"
          ? RunRead(client, s.drive, s.tracks, s.length,
                    s.reference ? std::optional<std::span<const std::uint8_t>>(*s.reference)
                                : std::nullopt,
                    s.repeat, progress.For(s.name))
          : RunWrite(client, s.drive, s.tracks, s.length, s.seed, s.repeat, progress.For(s.name));
  progress.Clear();
  Print(report.Text());
  return report.ExitCode();
}

// A script's scenarios, from a file checked in full beforehand, or from the
// standard input line by line.
class Script {
 public:
  // Fails when the file cannot be read or a line of it cannot run.
  static Result<Script> FromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
      return Status::Failure(QStringLiteral("cannot open the script %1: %2").arg(path, file.errorString()));
    Script script;
    int number = 0;
    while (!file.atEnd()) {
      const QString text = QString::fromUtf8(file.readLine()).trimmed();
      // Counted before the skip below, so the number in an error matches the line in an editor
      // even after lines that were passed over.
      ++number;
      if (SkippedScriptLine(text)) continue;
      // The first bad line fails the whole file, so no scenario of a faulty script gets to run.
      Result<ScenarioRequest> scenario = ParseScriptLine(text);
      if (!scenario.ok())
        return Status::Failure(
            QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(QString::fromStdString(scenario.error())));
      script.scenarios_.push_back(std::move(scenario).value());
    }
    // readLine returns just an empty array on an error, so the file's error state is asked for
    // once the loop is over.
    if (file.error() != QFileDevice::NoError)
      return Status::Failure(QStringLiteral("cannot read the script %1: %2").arg(path, file.errorString()));
    if (script.scenarios_.empty())
      return Status::Failure(QStringLiteral("the script %1 holds no scenario").arg(path));
    return script;
  }

  static Script FromStandardInput() {
    Script script;
    script.interactive_ = true;
    // Both ends must be terminals: with piped input nobody types at the prompt, and with
    // redirected output it would litter the log.
    script.prompt_ = IsTerminal(stdin) && IsTerminal(stdout);
    return script;
  }

  // The next scenario, nothing at the end, or a failure for a line that
  // cannot run.
  Result<std::optional<ScenarioRequest>> Take() {
    // A file's scenarios were all parsed beforehand, so this branch cannot fail; it hands out a
    // copy of each in turn.
    if (!interactive_) {
      if (at_ == scenarios_.size()) return std::optional<ScenarioRequest>();
      return std::optional(scenarios_[at_++]);
    }
    for (;;) {
      if (prompt_) Print("> ");
      std::string text;
      // Ends on end of input or a read failure alike. The newline after the prompt keeps the
      // summary from starting on the prompt's line.
      if (!std::getline(std::cin, text)) {
        if (prompt_) Print("\n");
        return std::optional<ScenarioRequest>();
      }
      ++number_;
      const QString line = QString::fromStdString(text);
      if (SkippedScriptLine(line)) continue;
      Result<ScenarioRequest> scenario = ParseScriptLine(line);
      if (scenario.ok()) return std::optional(std::move(scenario).value());
      // The bad line is already consumed, so the caller may call Take again and go on with the
      // next one.
      return Status::Failure(
          QStringLiteral("line %1: %2").arg(number_).arg(QString::fromStdString(scenario.error())));
    }
  }

 private:
  std::vector<ScenarioRequest> scenarios_;
  // Index of the next scenario to hand out; equal to the size once the script is used up.
  std::size_t at_ = 0;
  bool interactive_ = false;
  bool prompt_ = false;
  // Lines read from the standard input so far, skipped ones included; used for error messages.
  int number_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("dorvane-board-sim"));

  // Needs the application object above, which is where arguments() gets its list.
  const Result<CommandLine> command = ParseCommandLine(app.arguments());
  if (!command.ok()) return CannotRun(command.status());
  if (command->help) {
    Print(command->helpText.toStdString());
    return kExitGood;
  }
  const LineRequest& request = command->line;

  std::optional<Script> script;
  if (request.script == "-") {
    script = Script::FromStandardInput();
  } else if (!request.script.isEmpty()) {
    // Read and checked before the line is opened, so a faulty script ends the run without touching
    // the port.
    Result<Script> read = Script::FromFile(request.script);
    if (!read.ok()) return CannotRun(read.status());
    script = std::move(read).value();
  }

  Line line;
  if (const Status opened = OpenLine(request, line); !opened.ok()) return CannotRun(opened);

  if (request.waitSeconds > 0) {
    Print("waiting up to " + std::to_string(request.waitSeconds) + " s for an answer on " +
          line.description + "\n");
    // A client just for the wait, but with the run's counters, so these tries show in the closing
    // summary as well.
    BoardClient client(*line.line, {.baudRate = line.baudRate}, &line.counters);
    if (!client.AwaitAnswer(std::chrono::seconds(request.waitSeconds), line.beforeRetry))
      return CannotRun(QStringLiteral("no answer on %1 within %2 s")
                           .arg(QString::fromStdString(line.description))
                           .arg(request.waitSeconds));
    Print("answered\n");
  }

  ProgressLine progress(IsTerminal(stdout));
  // The run ends with the line as the board saw it, to set beside the
  // server's own counters.
  const auto boardSide = [&line] { Print("board's side: " + LineSummary(line.counters) + "\n"); };
  if (!script) {
    // Without a script the command line must have delivered a scenario, as it is dereferenced
    // unchecked.
    const int code = RunScenario(*command->scenario, request, line, progress);
    boardSide();
    return code;
  }

  // Collects the codes bit by bit: a mismatch (1) and a later time-out (2) leave 3. It tells which
  // kinds of trouble occurred, not how often; the three counts below do that.
  int code = kExitGood;
  int good = 0, failed = 0, notRun = 0;
  for (bool first = true;; first = false) {
    const Result<std::optional<ScenarioRequest>> next = script->Take();
    if (!next.ok()) {
      // A line that cannot run is reported and counted, and the script goes on. This arises with
      // standard input only, where lines are checked as they come.
      CannotRun(next.status());
      code |= kExitCannotRun;
      ++notRun;
      continue;
    }
    if (!*next) break;
    if (!first) Print("\n");
    const int result = RunScenario(**next, request, line, progress);
    code |= result;
    // Adds each scenario to exactly one count. A result of 3, both a mismatch and a time-out, is
    // still one failed scenario, and 4 alone counts as not run.
    ++(result == kExitGood ? good : result == kExitCannotRun ? notRun : failed);
  }
  Print("\nscript: " + std::to_string(good + failed + notRun) +
        " scenarios: " + std::to_string(good) + " good, " + std::to_string(failed) + " failed, " +
        std::to_string(notRun) + " not run\n");
  boardSide();
  return code;
}
