/*
 * Runs the exchanges of each scenario against a BoardClient and gathers the outcome in a Report,
 * next to the helpers that parse track ranges and hex input and make test data. The stat, read and
 * write runs share one shape: each exchange goes into the report first, good data is then compared
 * where there is something to compare it with, and the caller's progress callback is told last. A
 * failed exchange does not stop a run. Raw differs in that it sends given bytes and only notes
 * what came back.
 */
#include "board_sim/scenarios.h"

#include <QFile>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace dorvane {

namespace {

using Clock = BoardLine::Clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "12x", an empty text and a value too large for an int
  // all give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string TrackName(int drive, int track) {
  return "drive " + std::to_string(drive) + " track " + std::to_string(track);
}

// Tells the caller of a run how far it has come.
class Tally {
 public:
  Tally(const Progress& progress, std::size_t total) : progress_(progress), total_(total) {}
  // To be called after the exchange and its comparison are in the report, so the counts shown
  // include them.
  void Done(const Report& report) {
    ++done_;
    if (progress_) progress_(report, done_, total_);
  }

 private:
  // A reference, not a copy: the callback must outlive the Tally, as a run's own parameter does.
  const Progress& progress_;
  std::size_t total_;
  std::size_t done_ = 0;
};

// Counts a mismatch when got differs from want; says where the first
// difference lies.
void Compare(Report& report, const std::string& what, std::span<const std::uint8_t> got,
             std::span<const std::uint8_t> want) {
  if (got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin())) return;
  // A short reference is reported as such, without comparing the part that is there. This also
  // keeps the loop below from reading past the end of want.
  if (want.size() < got.size()) {
    report.AddMismatch(what + ": mismatch: the reference holds only " +
                       std::to_string(want.size()) + " of its " + std::to_string(got.size()) +
                       " bytes");
    return;
  }
  std::size_t differ = 0, first = got.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    // Keeps the position of the first difference while the count goes on.
    if (differ++ == 0) first = i;
  }
  char detail[96];
  std::snprintf(detail, sizeof detail, "first at byte %zu: got %02X, expected %02X", first,
                got[first], want[first]);
  report.AddMismatch(what + ": mismatch: " + std::to_string(differ) + " bytes differ, " + detail);
}

class Stopwatch {
 public:
  [[nodiscard]] microseconds elapsed() const {
    return duration_cast<microseconds>(Clock::now() - start_);
  }

 private:
  Clock::time_point start_ = Clock::now();
};

}  // namespace

std::string MaskText(std::uint16_t mask) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", mask);
  std::string text = std::string("loaded-slot mask ") + hex + " (drives";
  bool any = false;
  for (int d = 0; d < 16; ++d) {
    // Bit d stands for drive d: a mask of 0x0005 reads "loaded-slot mask 0x0005 (drives 0 2)".
    if (mask & (1u << d)) {
      text += " " + std::to_string(d);
      any = true;
    }
  }
  return text + (any ? ")" : " none)");
}

std::optional<TrackRange> ParseTrackRange(std::string_view text) {
  const auto dash = text.find('-');
  // Without a dash, find gives npos and substr takes the whole text, so "5" becomes the range 5-5.
  // "3-" and "-3" each leave one side empty and are refused.
  const auto first = ParseInt(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : ParseInt(text.substr(dash + 1));
  // Both ends lie within 0 to 4095, and the order is checked, so callers can loop from first to
  // last and get at least one track.
  if (!first || !last || *first < 0 || *last > 4095 || *first > *last) return std::nullopt;
  return TrackRange{*first, *last};
}

// Digits are joined across words until a comma, so "4" "1" is the one byte 0x41. A comma must be a
// word of its own, as one inside a word is refused as a non-hex character. Each comma starts a new
// chunk.
Result<std::vector<std::vector<std::uint8_t>>> ParseRawHex(std::span<const std::string> words) {
  std::vector<std::vector<std::uint8_t>> chunks(1);
  std::string digits;
  const auto flush = [&]() -> bool {
    // On an odd count the digits are left in place, because the error message quotes them.
    if (digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      std::uint8_t byte = 0;
      std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
      chunks.back().push_back(byte);
    }
    digits.clear();
    return true;
  };
  const auto oddCount = [&] {
    return "an odd number of hex digits (" + std::to_string(digits.size()) + ") in \"" + digits +
           "\"";
  };
  for (const std::string& word : words) {
    if (word == ",") {
      if (!flush()) return Status::Failure(oddCount());
      chunks.emplace_back();
      continue;
    }
    for (char c : word) {
      if (c == ' ') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        return Status::Failure(std::string("not a hex digit: '") + c + "' in \"" + word + "\"");
      digits += c;
    }
  }
  if (!flush()) return Status::Failure(oddCount());
  // A leading, trailing or doubled comma leaves an empty chunk, which is dropped here instead of
  // being an error.
  std::erase_if(chunks, [](const auto& chunk) { return chunk.empty(); });
  if (chunks.empty()) return Status::Failure("no bytes given");
  return chunks;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

// The same seed, track and length give the same bytes, so a read-back can be checked without
// keeping what was written. The track is mixed in so that tracks differ and data on the wrong one
// shows.
std::vector<std::uint8_t> TrackPattern(std::uint32_t seed, int track, std::size_t length) {
  // xorshift32; never seeded with 0, which it would never leave.
  std::uint32_t x = (seed * 2654435761u) ^ (static_cast<std::uint32_t>(track) * 40503u + 1u);
  if (x == 0) x = 1;
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Takes the top eight bits of each state. Seed 0 and track 0 start at x = 1, the first step
    // gives 0x00042021, and so the first byte is 00.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

Result<std::vector<std::uint8_t>> LoadReference(const QString& path, std::size_t size) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return Status::Failure("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
  // Reads at most size bytes. A shorter file is no failure here; the tracks it does not cover show
  // up as mismatches in the read.
  const QByteArray bytes = file.read(static_cast<qint64>(size));
  if (file.error() != QFileDevice::NoError)
    return Status::Failure("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Report RunStat(BoardClient& client, int drive, int headLoad, int track, int repeat,
               const Progress& progress) {
  Report report;
  Stopwatch clock;
  Tally tally(progress, static_cast<std::size_t>(repeat));
  std::optional<std::uint16_t> firstMask;
  for (int r = 0; r < repeat; ++r) {
    const BoardExchange e = client.Stat(drive, headLoad, track);
    report.Add("STAT", e, "STAT " + std::to_string(r + 1));
    tally.Done(report);
    if (!e.ok()) continue;
    // The first good mask is noted, later ones only where they differ from it. Masks 1, 1, 3, 1
    // give notes for the first and third; a change is not counted as a mismatch.
    if (!firstMask) {
      firstMask = e.value;
      report.AddNote(MaskText(e.value));
    } else if (e.value != *firstMask) {
      report.AddNote("STAT " + std::to_string(r + 1) + ": " + MaskText(e.value));
    }
  }
  report.SetElapsed(clock.elapsed());
  return report;
}

Report RunRead(BoardClient& client, int drive, TrackRange tracks, std::size_t length,
               std::optional<std::span<const std::uint8_t>> reference, int repeat,
               const Progress& progress) {
  Report report;
  Stopwatch clock;
  Tally tally(progress, static_cast<std::size_t>(repeat) * tracks.count());
  // One buffer for all tracks, overwritten by each read, so it is compared before the next one
  // starts.
  std::vector<std::uint8_t> track(length);
  for (int r = 0; r < repeat; ++r) {
    for (int t = tracks.first; t <= tracks.last; ++t) {
      const std::string what = TrackName(drive, t);
      const BoardExchange e = client.ReadTrack(drive, t, track);
      report.Add("READ", e, what);
      if (e.ok()) {
        report.AddData(length);
        if (reference) {
          // The reference starts at track 0, whatever the first track read is. With a length of
          // 1000 and 2500 bytes of reference, track 2 starts at 2000 and has 500 bytes left; track
          // 3 has none.
          const std::size_t at = static_cast<std::size_t>(t) * length;
          const std::size_t have =
              at < reference->size() ? std::min(length, reference->size() - at) : 0;
          // The offset is held to the reference's size, as subspan must not start beyond the end.
          // A track that is partly or wholly uncovered then reaches Compare with a short view and
          // is reported.
          Compare(report, what, track, reference->subspan(std::min(at, reference->size()), have));
        }
      }
      tally.Done(report);
    }
  }
  report.SetElapsed(clock.elapsed());
  return report;
}

Report RunWrite(BoardClient& client, int drive, TrackRange tracks, std::size_t length,
                std::uint32_t seed, int repeat, const Progress& progress) {
  Report report;
  Stopwatch clock;
  // A write and its read-back per track; a failed write has no read-back.
  Tally tally(progress, static_cast<std::size_t>(repeat) * 2 * tracks.count());
  std::vector<std::uint8_t> back(length);
  for (int r = 0; r < repeat; ++r) {
    // A new seed each round, so data left from the round before does not pass for a write that
    // never reached the disk. The sum wraps around at 32 bits.
    const std::uint32_t roundSeed = seed + static_cast<std::uint32_t>(r);
    // All writes first, then all reads: a write that lands on the wrong track
    // spoils a track already written and shows in its read.
    std::vector<bool> written(tracks.count());
    for (int t = tracks.first; t <= tracks.last; ++t) {
      const BoardExchange e = client.WriteTrack(drive, t, TrackPattern(roundSeed, t, length));
      report.Add("WRIT", e, TrackName(drive, t) + " write");
      // Indexed from the first track of the range, not from track 0.
      written[static_cast<std::size_t>(t - tracks.first)] = e.ok();
      if (e.ok()) report.AddData(length);
      tally.Done(report);
    }
    for (int t = tracks.first; t <= tracks.last; ++t) {
      // Skipped tracks are not told to the tally, so after failed writes the count ends below the
      // total.
      if (!written[static_cast<std::size_t>(t - tracks.first)]) continue;
      const std::string what = TrackName(drive, t) + " read-back";
      const BoardExchange e = client.ReadTrack(drive, t, back);
      report.Add("READ", e, what);
      if (e.ok()) {
        report.AddData(length);
        // The pattern is made afresh with the round's seed, which must be the one the write used.
        Compare(report, what, back, TrackPattern(roundSeed, t, length));
      }
      tally.Done(report);
    }
  }
  report.SetElapsed(clock.elapsed());
  return report;
}

Report RunRaw(BoardClient& client, std::span<const std::vector<std::uint8_t>> chunks,
              std::chrono::milliseconds listen) {
  Report report;
  // The chunks are noted ahead of the answer, so the lines read in the order things happened.
  for (const auto& chunk : chunks) report.AddNote("sent " + HexBytes(chunk));
  const std::vector<std::uint8_t> got = client.Raw(chunks, listen);
  report.AddNote("received " + std::to_string(got.size()) + " bytes within " +
                 std::to_string(listen.count()) + " ms" + (got.empty() ? "" : ":"));
  for (std::size_t at = 0; at < got.size(); at += 16)
    report.AddNote("  " + HexBytes(std::span(got).subspan(at, std::min<std::size_t>(16, got.size() - at))));
  // Name the blocks, for a person reading the answer.
  for (std::size_t at = 0; at + kBlockSize <= got.size(); ++at) {
    CommandBlock block;
    std::copy_n(got.begin() + static_cast<std::ptrdiff_t>(at), kBlockSize, block.bytes.begin());
    const auto letters = block.command();
    const bool known = block.Is(kRead) || block.Is(kWrit) || block.Is(kWsta) || block.Is(kStat);
    // Tried at every offset, since an answer may hold track data or stray bytes before a block.
    // Both a known command and a valid block are needed, so letters that merely occur in data are
    // less likely to be named.
    if (!known || !block.Valid()) continue;
    report.AddNote("  at byte " + std::to_string(at) + ": \"" + std::string(letters) +
                   "\" param1 " + std::to_string(block.param1()) + ", param2 " +
                   std::to_string(block.param2()));
    // Together with the loop's own step this moves on by a whole block, so the bytes of a named
    // block are not searched again.
    at += kBlockSize - 1;
  }
  return report;
}

}  // namespace dorvane
