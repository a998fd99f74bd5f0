/*
 * Checks that wrapping puts each prefix in front of the message while the causes stay reachable,
 * and that a Result holds either a value or an error.
 */
#include "internal/errors/error.h"

#include <gtest/gtest.h>

namespace talvoro {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail("bad input");
  return 7;
}

TEST(ErrorTest, WrapKeepsCauseAndText) {
  Error inner("connection refused");
  Error outer = Error::Wrap("dial", inner);
  EXPECT_EQ(outer.message(), "dial: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  // With two layers cause and root differ: root walks past the "dial" error to the innermost one.
  Error twice = Error::Wrap("start", outer);
  EXPECT_EQ(twice.message(), "start: dial: connection refused");
  EXPECT_EQ(twice.root().message(), "connection refused");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto good = Parse(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);
  auto bad = Parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad input");
}

}  // namespace
}  // namespace talvoro
