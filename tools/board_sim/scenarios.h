// The simulator's scenarios: runs of exchanges that a person or a test asks
// for by name, each summed up in a Report.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board_sim/board_client.h"
#include "board_sim/report.h"
#include "drive_service/outcome.h"

namespace dorvane {

struct TrackRange {
  int first = 0;
  int last = 0;  // inclusive
  [[nodiscard]] std::size_t count() const { return static_cast<std::size_t>(last - first + 1); }
};

// "A-B" or "A", tracks 0 to 4095, A not above B.
[[nodiscard]] std::optional<TrackRange> ParseTrackRange(std::string_view text);

// Hex byte strings ("52 45 41 44", "52454144"); a lone "," ends a chunk, to
// be followed by a quiet gap. Fails, saying which, for an odd digit count or
// a non-hex character, or no bytes at all.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> ParseRawHex(
    std::span<const std::string> words);

[[nodiscard]] std::string HexBytes(std::span<const std::uint8_t> bytes);

// The bytes of a track that "write" sends: differ from seed to seed and
// from track to track, so a track written to the wrong place shows.
[[nodiscard]] std::vector<std::uint8_t> TrackPattern(std::uint32_t seed, int track,
                                                     std::size_t length);

// The first bytes of the file at path, up to size; fails when it cannot be
// read.
[[nodiscard]] Result<std::vector<std::uint8_t>> LoadReference(const QString& path, std::size_t size);

// "loaded-slot mask 0x0005 (drives 0 2)".
[[nodiscard]] std::string MaskText(std::uint16_t mask);

// Called after each exchange of a run with the report so far, the exchanges
// done and the number the run expects.
using Progress = std::function<void(const Report& soFar, std::size_t done, std::size_t total)>;

// "STAT" repeat times; notes the loaded-slot mask of the first answer.
Report RunStat(BoardClient& client, int drive, int headLoad, int track, int repeat = 1,
               const Progress& progress = {});

// Reads each track of the range, repeat times over. With a reference, each
// track must equal the reference's bytes at track x length.
Report RunRead(BoardClient& client, int drive, TrackRange tracks, std::size_t length,
               std::optional<std::span<const std::uint8_t>> reference, int repeat = 1,
               const Progress& progress = {});

// Writes the pattern of seed + r to every track of the range in round r,
// then reads every track back and compares.
Report RunWrite(BoardClient& client, int drive, TrackRange tracks, std::size_t length,
                std::uint32_t seed, int repeat = 1, const Progress& progress = {});

// Sends the chunks and notes what came back within listen, as hex and, for
// every whole valid block in it, decoded.
Report RunRaw(BoardClient& client, std::span<const std::vector<std::uint8_t>> chunks,
              std::chrono::milliseconds listen);

}  // namespace dorvane
