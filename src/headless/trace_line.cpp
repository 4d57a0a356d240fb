/*
 * Formats one exchange as a line of text in the caller's buffer. FormatTraceLine hands the buffer
 * to a LineWriter and adds the parts in reading order: time, command, decoded fields, answer, then
 * the duration or a note that the answer was lost. The other helpers turn bytes and codes into
 * words. Finish must come last: it puts the '\n' where the ending NUL stood, so the text has no
 * NUL and the returned length is the only mark of its end.
 */
#include "headless/trace_line.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace dorvane {

namespace {

// Appends to a fixed buffer; what does not fit is cut off.
class LineWriter {
 public:
  explicit LineWriter(std::span<char, kTraceLineSize> out) : out_(out) {}

  // snprintf returns the length the whole text would need, hence the cap. With 150 characters used
  // and 20 more to add, 9 fit beside the NUL and used_ becomes 159, not 170; later calls add
  // nothing, and Finish puts the '\n' in the last place.
  template <typename... Args>
  void Add(const char* format, Args... args) {
    if (used_ >= out_.size()) return;
    const int n = std::snprintf(out_.data() + used_, out_.size() - used_, format, args...);
    if (n > 0) used_ = std::min(out_.size() - 1, used_ + static_cast<std::size_t>(n));
  }
  std::size_t Finish() {
    used_ = std::min(used_, out_.size() - 1);
    out_[used_++] = '\n';
    return used_;
  }

 private:
  std::span<char, kTraceLineSize> out_;
  std::size_t used_ = 0;
};

// The four letters as they came: text when printable, else their bytes in
// hexadecimal, so a garbled block shows what arrived.
void AddCommand(LineWriter& line, const Exchange& x) {
  // After a partial block only the bytes that came are shown: two, 52 45, give <52 45>, even
  // though both are printable.
  const std::size_t count =
      x.silence == Exchange::Silence::kPartialBlock ? std::min<std::size_t>(4, static_cast<std::size_t>(x.partialBytes)) : 4;
  const bool printable = std::all_of(x.command.begin(), x.command.begin() + static_cast<std::ptrdiff_t>(count),
                                     [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (printable && count == 4) {
    line.Add(" %.4s", x.command.data());
    return;
  }
  line.Add(" <");
  // Without the step through unsigned char, a byte such as 0xC1 would print as FFFFFFC1 where char
  // is signed.
  for (std::size_t i = 0; i < count; ++i)
    line.Add(i == 0 ? "%02X" : " %02X", static_cast<unsigned>(static_cast<unsigned char>(x.command[i])));
  line.Add(">");
}

const char* WriteStatusText(std::uint16_t status) {
  switch (status) {
    case 0: return "written";
    case 2: return "frame short, late or with a bad sum; nothing written";
    case 3: return "the image did not take the whole track";
    default: return "?";
  }
}

// No default case, so a compiler can warn when a new Silence value has no text.
const char* SilenceText(Exchange::Silence silence) {
  switch (silence) {
    case Exchange::Silence::kBadSum: return "bad block sum";
    case Exchange::Silence::kUnknownCommand: return "unknown command";
    case Exchange::Silence::kEmptyDrive: return "empty drive";
    case Exchange::Silence::kTooLong: return "length above 4384";
    case Exchange::Silence::kShortImage: return "track not all in the image, or unreadable";
    case Exchange::Silence::kPartialBlock: return "partial block";
    case Exchange::Silence::kNone: break;
  }
  return "?";
}

}  // namespace

std::size_t FormatTraceLine(const Exchange& x, std::chrono::system_clock::time_point firstByte,
                            std::span<char, kTraceLineSize> out) {
  LineWriter line(out);
  // Split into whole seconds for the calendar and a rest for the fraction: 5532 ms gives 5 s and
  // .532.
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(firstByte.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  line.Add("%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(sinceEpoch.count() % 1000));
  AddCommand(line, x);

  // Which fields the block carried as the server read it: a block dropped for
  // its sum or its letters, or cut short, was never decoded.
  const bool decoded = x.answer != Exchange::Answer::kSilent ||
                       x.silence == Exchange::Silence::kEmptyDrive ||
                       x.silence == Exchange::Silence::kTooLong ||
                       x.silence == Exchange::Silence::kShortImage;
  // Otherwise the line goes straight from the command to the answer, as in "READ: silent, bad
  // block sum".
  if (decoded) {
    line.Add(" drive %d track %d", x.drive, x.track);
    if (x.answer != Exchange::Answer::kStat) line.Add(" length %d", x.length);
  }
  line.Add(": ");

  switch (x.answer) {
    case Exchange::Answer::kFrame:
      line.Add("frame of %d bytes", x.length + 2);
      break;
    case Exchange::Answer::kGoAhead:
      line.Add("go-ahead, frame awaited");
      break;
    case Exchange::Answer::kWriteStatus:
      // Only a go-ahead leads to a "WSTA".
      line.Add("go-ahead, WSTA %u %s", static_cast<unsigned>(x.status), WriteStatusText(x.status));
      break;
    case Exchange::Answer::kRefused:
      line.Add(x.writeProtected ? "refused, WRIT 1, drive write-protected" : "refused, WRIT 1");
      break;
    case Exchange::Answer::kStat:
      line.Add("STAT mask 0x%04X", static_cast<unsigned>(x.status));
      break;
    case Exchange::Answer::kSilent:
      line.Add("silent, %s", SilenceText(x.silence));
      if (x.silence == Exchange::Silence::kPartialBlock) line.Add(" of %d bytes", x.partialBytes);
      break;
  }

  // Returns before the duration, as no answer was taken that could end the round trip.
  if (x.unsent) {
    line.Add(", never sent: the line was lost");
    return line.Finish();
  }
  const double ms = std::chrono::duration<double, std::milli>(x.ended - x.began).count();
  line.Add(", %.2f ms", ms);
  return line.Finish();
}

}  // namespace dorvane
