// A Result's value in a test assertion, with what came instead when it is
// not there: EXPECT_TRUE(Holds(table.ReadTrack(0, buf), 300u)) reports
// "failed: <reason>" for a failure and the value for a wrong one.
#pragma once

#include <gtest/gtest.h>

#include "drive_service/outcome.h"

namespace dorvane::testing {

template <class T, class U>
::testing::AssertionResult Holds(const Result<T>& result, const U& expected) {
  if (!result.ok()) return ::testing::AssertionFailure() << "failed: " << result.error();
  if (*result == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "holds " << ::testing::PrintToString(*result);
}

}  // namespace dorvane::testing
