#include "internal/config/text.h"

#include <gtest/gtest.h>

namespace talvoro::config::text {
namespace {

TEST(TextTest, Utf8ValidityRejectsEveryMalformedShape) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", true},  // é, U+2028, emoji
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"a\x80", false},             // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.bytes), c.valid) << GoQuote(c.bytes);
  }
}

TEST(TextTest, RunesCountCodePointsNotBytes) {
  EXPECT_EQ(CountRunes("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(FirstRunes("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(FirstRunes("ab", 7), "ab");
  EXPECT_EQ(CountRunes("\xFF\xFE"), 2u);
}

TEST(TextTest, PrintableIsLettersMarksNumbersPunctuationSymbolsAndSpace) {
  EXPECT_TRUE(IsPrintable(' '));
  EXPECT_TRUE(IsPrintable(U'\u00E9'));
  EXPECT_TRUE(IsPrintable(U'\U0001F600'));
  EXPECT_TRUE(IsPrintable(U'\u0301'));  // combining mark
  EXPECT_FALSE(IsPrintable('\t'));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0x85));
  EXPECT_FALSE(IsPrintable(0xA0));     // no-break space
  EXPECT_FALSE(IsPrintable(0x2028));   // line separator
  EXPECT_FALSE(IsPrintable(0xFEFF));   // byte-order mark
  EXPECT_FALSE(IsPrintable(0xE000));   // private use
}

TEST(TextTest, GoQuoteMatchesGoSyntax) {
  EXPECT_EQ(GoQuote("name"), "\"name\"");
  EXPECT_EQ(GoQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(GoQuote("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  EXPECT_EQ(GoQuote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(GoQuote("\xC2\xA0\xE2\x80\xA8"), "\"\\u00a0\\u2028\"");
  EXPECT_EQ(GoQuote("\xF3\xA0\x80\x81"), "\"\\U000e0001\"");  // a tag character
  EXPECT_EQ(GoQuote("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  EXPECT_EQ(GoQuote("\xFFok"), "\"\\xffok\"");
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
  for (std::string_view bad : {"Zm9", "Zm9vY", "Zm=v", "Z===", "Zm9v Yg==", "Zg==Zg==", "Zm9*"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvoro::config::text
