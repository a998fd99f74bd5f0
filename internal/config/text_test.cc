/*
 * Pins the contract of the text helpers: counting and cutting by code points over valid and
 * invalid UTF-8, and Base64 that round-trips, skips line breaks and refuses malformed input.
 */
#include "internal/config/text.h"

#include <gtest/gtest.h>

namespace talvoro::config::text {
namespace {

TEST(TextTest, RunesCountCodePointsNotBytes) {
  EXPECT_EQ(CountRunes("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(FirstRunes("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(FirstRunes("ab", 7), "ab");
  EXPECT_EQ(CountRunes("\xFF\xFE"), 2u);
}

TEST(TextTest, Base64RoundTripsAndRejectsBadInput) {
  for (std::string data : {std::string(), std::string("f"), std::string("fo"),
                           std::string("foo"), std::string("\xFF\x00\x80", 3)}) {
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64Decode("Zm9v\nYg==\n"), "foob");
  // In order: missing padding, a stray fifth character, data after padding, too much padding, a
  // space, a second padded group, a character outside the alphabet.
  for (std::string_view bad : {"Zm9", "Zm9vY", "Zm=v", "Z===", "Zm9v Yg==", "Zg==Zg==", "Zm9*"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvoro::config::text
