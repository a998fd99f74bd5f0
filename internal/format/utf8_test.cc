#include "internal/format/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/format/format.h"

namespace talvoro::format {
namespace {

using namespace std::string_literals;

TEST(Utf8Test, DecoderAcceptsWellFormedAndRejectsEveryMalformedShape) {
  struct Case {
    std::string bytes;
    std::size_t pos;
    std::size_t want_len;  // 0: invalid at pos
    char32_t want_cp;
  };
  const Case cases[] = {
      {"A", 0, 1, U'A'},
      {"\x00"s, 0, 1, 0},
      {"\x7F", 0, 1, 0x7F},
      {"\xC2\x80", 0, 2, 0x80},              // smallest two-byte
      {"\xC3\xA9", 0, 2, 0xE9},              // é
      {"\xDF\xBF", 0, 2, 0x7FF},             // largest two-byte
      {"\xE0\xA0\x80", 0, 3, 0x800},         // smallest three-byte
      {"\xE2\x80\xA8", 0, 3, 0x2028},
      {"\xED\x9F\xBF", 0, 3, 0xD7FF},        // just below the surrogates
      {"\xEE\x80\x80", 0, 3, 0xE000},        // just above them
      {"\xEF\xBF\xBF", 0, 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 0, 4, 0x10000},   // smallest four-byte
      {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},  // last code point
      {"ab\xC3\xA9", 2, 2, 0xE9},            // position inside the text
      {"\xFF", 0, 0, 0},
      {"\xFE", 0, 0, 0},
      {"\x80", 0, 0, 0},                     // stray continuation
      {"a\x80", 1, 0, 0},
      {"\xC0\xAF", 0, 0, 0},                 // overlong '/'
      {"\xC1\xBF", 0, 0, 0},                 // overlong, two bytes
      {"\xE0\x80\xAF", 0, 0, 0},             // overlong, three bytes
      {"\xE0\x9F\xBF", 0, 0, 0},             // overlong U+07FF
      {"\xF0\x80\x80\xAF", 0, 0, 0},         // overlong, four bytes
      {"\xF0\x8F\xBF\xBF", 0, 0, 0},         // overlong U+FFFF
      {"\xED\xA0\x80", 0, 0, 0},             // first surrogate
      {"\xED\xBF\xBF", 0, 0, 0},             // last surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},         // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 0},         // lead byte beyond any code point
      {"\xE2\x82", 0, 0, 0},                 // cut short at the end
      {"\xF0\x9F\x98", 0, 0, 0},
      {"\xE2\x82" "A", 0, 0, 0},             // cut short by an ASCII byte
      {"\xC3\xC3\xA9", 0, 0, 0},             // lead byte where a continuation belongs
  };
  for (const auto& c : cases) {
    char32_t cp = 0xDEAD;
    const std::size_t len = DecodeRune(c.bytes, c.pos, &cp);
    EXPECT_EQ(len, c.want_len) << Quote(c.bytes);
    if (c.want_len != 0) {
      EXPECT_EQ(cp, c.want_cp) << Quote(c.bytes);
    } else {
      EXPECT_EQ(cp, char32_t{0xDEAD}) << Quote(c.bytes) << ": left alone when invalid";
    }
  }
}

TEST(Utf8Test, ValidityRejectsEveryMalformedShape) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", true},  // é, U+2028, emoji
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"a\x80", false},             // stray continuation
      {"ok\xC3\xA9ok\xFF", false},  // bad byte after valid text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.bytes), c.valid) << Quote(c.bytes);
  }
}

TEST(Utf8Test, PrintableIsLettersMarksNumbersPunctuationSymbolsAndSpace) {
  EXPECT_TRUE(IsPrintable(' '));
  EXPECT_TRUE(IsPrintable('~'));
  EXPECT_TRUE(IsPrintable(U'\u00E9'));
  EXPECT_TRUE(IsPrintable(U'\U0001F600'));
  EXPECT_TRUE(IsPrintable(U'\u0301'));  // combining mark
  EXPECT_FALSE(IsPrintable('\t'));
  EXPECT_FALSE(IsPrintable(0x00));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0x85));
  EXPECT_FALSE(IsPrintable(0xA0));     // no-break space
  EXPECT_FALSE(IsPrintable(0x3000));   // ideographic space
  EXPECT_FALSE(IsPrintable(0x2028));   // line separator
  EXPECT_FALSE(IsPrintable(0xFEFF));   // byte-order mark
  EXPECT_FALSE(IsPrintable(0xE000));   // private use
  EXPECT_FALSE(IsPrintable(0x0378));   // unassigned
}

TEST(Utf8Test, AppendRuneRoundTripsThroughTheDecoderAtEveryLength) {
  for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                      char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out = "x";
    AppendRune(out, cp);
    const std::size_t want_len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), 1 + want_len) << std::hex << static_cast<unsigned>(cp);
    char32_t back = 0xDEAD;
    EXPECT_EQ(DecodeRune(out, 1, &back), want_len) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(back, cp);
  }
  std::string out;
  AppendRune(out, 0xE9);
  EXPECT_EQ(out, "\xC3\xA9");
}

}  // namespace
}  // namespace talvoro::format
