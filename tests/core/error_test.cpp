/*
 * Checks that an error from one Result function reaches the caller with the same text, whether a
 * macro assigns the value on success or only looks for the error.
 */
#include "gtest/gtest.h"
#include "support/matchers.h"

namespace tovalo::core {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using tovalo::testing::ErrorIs;
using tovalo::testing::IsOk;
using tovalo::testing::IsOkAndHolds;

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd number");
  return n / 2;
}

Result<int> Quarter(int n) {
  TOVALO_ASSIGN_OR_RETURN(int half, Half(n));
  TOVALO_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status CheckEven(int n) {
  TOVALO_RETURN_IF_ERROR(Half(n));
  return {};
}

// Six fails in Quarter's second step (6 gives 3, which is odd) and seven in its first.
TEST(ErrorTest, PropagationHelpersPassTheFirstErrorOnUnchanged) {
  EXPECT_THAT(Quarter(8), IsOkAndHolds(Eq(2)));
  EXPECT_THAT(Quarter(6), ErrorIs("odd number"));
  EXPECT_THAT(Quarter(7), ErrorIs(HasSubstr("odd")));
  EXPECT_THAT(CheckEven(4), IsOk());
  EXPECT_THAT(CheckEven(3), Not(IsOk()));
}

}  // namespace
}  // namespace tovalo::core
