// Status and Result: a success is never false, a failure carries its reason.
#include "drive_service/outcome.h"

#include <gtest/gtest.h>

#include <memory>

namespace dorvane {
namespace {

TEST(Outcome, StatusSaysWhetherItWentAndWhyNot) {
  const Status done;
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(done.error(), "");
  const Status failed = Status::Failure("Cannot open file a.dsk: No such file or directory");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Cannot open file a.dsk: No such file or directory");
}

TEST(Outcome, ResultHoldsAValueOrTheReason) {
  Result<int> zero = 0;  // a value that reads as false is still a success
  EXPECT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
  EXPECT_TRUE(zero.status().ok());

  const Result<std::string> failed = Status::Failure("is a FIFO");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "is a FIFO");
  EXPECT_EQ(failed.status().error(), "is a FIFO");

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.ok());
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace dorvane
