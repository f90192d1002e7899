#pragma once

// Matchers for Result<T> and Status, written once for every test.
//
//   EXPECT_THAT(Parse("1"), IsOk());
//   EXPECT_THAT(Parse("1"), IsOkAndHolds(Eq(1)));
//   EXPECT_THAT(Parse("x"), ErrorIs("invalid syntax"));
//   EXPECT_THAT(Parse("x"), ErrorIs(HasSubstr("syntax")));
//
// A failure prints the error's message, so a table test needs only its case
// name beside it.

#include <string>

#include "core/error.h"
#include "gmock/gmock.h"

namespace tovalo::testing {

MATCHER(IsOk, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(IsOkAndHolds, inner, "succeeds with a matching value") {
  if (!arg) {
    *result_listener << "failed with \"" << arg.error().message() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

MATCHER_P(ErrorIs, inner, "fails with a matching message") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(::testing::Matcher<const std::string&>(inner),
                                       arg.error().message(), result_listener);
}

}  // namespace tovalo::testing
