// The drive indicators both views show, and the throttle the window repaints by.
#include "drive_service/drive_indicators.h"

#include <gtest/gtest.h>

#include "drive_service/throttle.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;

// Drives 0, 1, 5 and 15 hold images.
constexpr std::uint16_t kLoaded = 0b1000'0000'0010'0011;

struct RuleCase {
  DriveActivity request;
  int litByWindow;  // of 4 drives; -1: every lamp off, no track changes
  int litByPage;    // of 16 drives
};

class LampRule : public ::testing::TestWithParam<RuleCase> {};

// Before each request drive 0 is lit with its head loaded on track 3, and
// drive 1 was last on track 7.
TEST_P(LampRule, LightsOneShownLoadedDriveAndChangesOnlyItsTrack) {
  const RuleCase& c = GetParam();
  for (const auto& [shown, lit] : {std::pair(4, c.litByWindow), std::pair(16, c.litByPage)}) {
    SCOPED_TRACE(shown);
    DriveIndicators view(shown);
    view.Apply({1, false, 7}, kLoaded);
    view.Apply({0, true, 3}, kLoaded);

    view.Apply(c.request, kLoaded);

    EXPECT_EQ(view.litDrive(), lit >= 0 ? std::optional(lit) : std::nullopt);
    for (int d = 0; d < kDriveSlots; ++d) {
      SCOPED_TRACE(d);
      EXPECT_EQ(view.enable(d), d == lit);
      EXPECT_EQ(view.head(d), d == lit && c.request.headLoaded);
      std::optional<int> track;
      if (d == lit) track = c.request.track;
      else if (d == 0) track = 3;
      else if (d == 1) track = 7;
      EXPECT_EQ(view.track(d), track);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LampRule,
    ::testing::Values(RuleCase{{1, true, 5}, 1, 1}, RuleCase{{1, false, 5}, 1, 1},
                      RuleCase{{0, false, 40}, 0, 0},
                      // beyond the bar's maximum: the number as it is
                      RuleCase{{0, true, 2047}, 0, 0},
                      // an empty drive among the shown ones
                      RuleCase{{2, true, 5}, -1, -1},
                      // beyond the window's panels, loaded: only the page lights it
                      RuleCase{{5, true, 9}, -1, 5}, RuleCase{{15, false, 9}, -1, 15},
                      // 16 and 17 share drive 0's and 1's table slots, but are no drive of either view
                      RuleCase{{16, true, 5}, -1, -1}, RuleCase{{17, true, 5}, -1, -1},
                      RuleCase{{255, true, 5}, -1, -1}, RuleCase{{-1, true, 5}, -1, -1}));

// A view that shows only now and then ends as if it had shown each request.
TEST(DriveIndicators, BurstEndsWithTheLatestRequestLitAndEachDrivesLatestTrack) {
  DriveIndicators view(4);
  const DriveActivity burst[] = {{0, true, 10}, {1, false, 20}, {3, true, 30}, {0, false, 11},
                                 {2, true, 99},  // empty: all lamps off, no track
                                 {1, true, 21}, {7, true, 1}, {3, false, 31}, {1, true, 22}};
  for (const DriveActivity& request : burst) view.Apply(request, 0b1011);
  EXPECT_EQ(view.litDrive(), 1);
  EXPECT_TRUE(view.head(1));
  EXPECT_EQ(view.track(0), 11);
  EXPECT_EQ(view.track(1), 22);
  EXPECT_EQ(view.track(2), std::nullopt);
  EXPECT_EQ(view.track(3), 31);

  // Ending on a request that lights nothing turns every lamp off and keeps the tracks.
  view.Apply({9, true, 4}, 0b1011);
  EXPECT_EQ(view.litDrive(), std::nullopt);
  for (int d = 0; d < 4; ++d) EXPECT_FALSE(view.enable(d) || view.head(d)) << d;
  EXPECT_EQ(view.track(3), 31);
}

TEST(DriveIndicators, UnloadForgetsTheTrackAndPutsOutOnlyThatDrivesLamps) {
  DriveIndicators view(4);
  view.Apply({2, true, 12}, 0b0110);
  view.Apply({1, true, 5}, 0b0110);
  view.Unloaded(2);
  EXPECT_EQ(view.track(2), std::nullopt);
  EXPECT_TRUE(view.enable(1) && view.head(1)) << "another drive's lamps stay lit";
  EXPECT_EQ(view.track(1), 5);

  view.Unloaded(1);
  EXPECT_EQ(view.litDrive(), std::nullopt);
  EXPECT_EQ(view.track(1), std::nullopt);
  // Loaded again, the drive shows only what comes after.
  view.Apply({1, false, 6}, 0b0010);
  EXPECT_EQ(view.track(1), 6);
  EXPECT_FALSE(view.head(1));

  // Drives the view does not show are no concern of it.
  view.Unloaded(9);
  view.Unloaded(-1);
  EXPECT_EQ(view.litDrive(), 1);
}

TEST(Throttle, ShowsAtOnceThenAtMostEveryIntervalWithTheLatest) {
  Throttle throttle(16ms);
  const Throttle::Clock::time_point t0{};
  // Never shown: at once; a showing is then due, and takes later changes along.
  EXPECT_EQ(throttle.Changed(t0), 0ms);
  EXPECT_EQ(throttle.Changed(t0 + 1ms), std::nullopt);
  throttle.Shown(t0 + 2ms);

  struct Case {
    Throttle::Clock::duration sinceShown;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {0ms, 16ms},
      {5ms, 11ms},
      // Rounded up, never early.
      {5500us, 11ms},
      {15999us, 1ms},
      {16ms, 0ms},
      {100ms, 0ms},
  };
  Throttle::Clock::time_point shown = t0 + 2ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(c.sinceShown).count());
    EXPECT_EQ(throttle.Changed(shown + c.sinceShown), c.delay);
    EXPECT_EQ(throttle.Changed(shown + c.sinceShown + 1ms), std::nullopt);
    shown = shown + c.sinceShown + c.delay;
    throttle.Shown(shown);
  }
}

}  // namespace
}  // namespace dorvane
