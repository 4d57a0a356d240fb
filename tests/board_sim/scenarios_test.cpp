/*
 * Checks the helpers behind the board simulator's scenarios by value alone: the parsers for track
 * ranges and raw hex, the round-trip percentiles and the write pattern. Each test calls its helper
 * directly and shares no state with the others. Malformed text has to come back as an empty
 * optional or a failed result.
 */
#include "board_sim/scenarios.h"

#include <gtest/gtest.h>

namespace dorvane {
namespace {

using std::chrono::microseconds;

TEST(TrackRangeText, AcceptsRangesAndSingleTracksWithinTwelveBits) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> range;
  };
  // An empty range marks text that must be refused: 4096 needs a thirteenth bit, and 9-3 runs
  // backwards.
  const Case cases[] = {
      {"0-39", {{0, 39}}}, {"7", {{7, 7}}},   {"4095", {{4095, 4095}}}, {"5-5", {{5, 5}}},
      {"4096", {}},        {"9-3", {}},       {"-3", {}},               {"1-", {}},
      {"a-b", {}},         {"", {}},          {"1-2-3", {}},
  };
  for (const Case& c : cases) {
    const auto got = ParseTrackRange(c.text);
    // A mismatch ends the test here, so *c.range below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::make_pair(got->first, got->last), *c.range) << c.text;
    }
  }
}

TEST(RawHex, SpacedOrRunTogetherAndCommaSplitsChunks) {
  const std::vector<std::string> words{"52 45", "4144", ",", "0A"};
  const auto chunks = ParseRawHex(words);
  ASSERT_TRUE(chunks.ok()) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0], (std::vector<std::uint8_t>{0x52, 0x45, 0x41, 0x44}));
  EXPECT_EQ((*chunks)[1], (std::vector<std::uint8_t>{0x0A}));
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"524"},
                                              std::vector<std::string>{"zz"},
                                              std::vector<std::string>{","},
                                              std::vector<std::string>{}})
    EXPECT_FALSE(ParseRawHex(bad).ok());
}

TEST(RoundTripSpread, NearestRankPercentiles) {
  std::vector<microseconds> samples;
  // Fed in falling order, so the ranks come out right only if Spread does not rely on sorted
  // input.
  for (int i = 100; i >= 1; --i) samples.emplace_back(i);
  const auto s = Spread(samples);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->min.count(), 1);
  EXPECT_EQ(s->p50.count(), 50);
  EXPECT_EQ(s->p99.count(), 99);
  EXPECT_EQ(s->max.count(), 100);
  // With one sample, rank 0.99 rounds up to 1, the sample itself.
  EXPECT_EQ(Spread({microseconds(7)})->p99.count(), 7);
  EXPECT_FALSE(Spread({}).has_value());
}

TEST(WritePattern, DiffersByTrackAndSeedAndRepeats) {
  EXPECT_EQ(TrackPattern(1, 5, 64), TrackPattern(1, 5, 64));
  EXPECT_NE(TrackPattern(1, 5, 64), TrackPattern(1, 6, 64));
  EXPECT_NE(TrackPattern(1, 5, 64), TrackPattern(2, 5, 64));
}

}  // namespace
}  // namespace dorvane
