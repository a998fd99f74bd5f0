#include "internal/format/format.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talvoro::format {
namespace {

struct QuoteCase {
  const char* what;
  std::string in;
  std::string want;
};

// Names the case in test listings by what it checks.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.what; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Escapes) {
  EXPECT_EQ(Quote(GetParam().in), GetParam().want) << GetParam().what;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(
        QuoteCase{"empty", "", R"("")"},
        QuoteCase{"plain ASCII with space", "node one", R"("node one")"},
        QuoteCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"other C0 controls and DEL", "\x00\x01\x1b\x1f\x7f"s,
                  R"("\x00\x01\x1b\x1f\x7f")"},
        QuoteCase{"lone invalid byte", "a\xff" "b", R"("a\xffb")"},
        QuoteCase{"continuation byte alone", "\x80", R"("\x80")"},
        QuoteCase{"overlong form, byte by byte", "\xc0\x80", R"("\xc0\x80")"},
        QuoteCase{"overlong three-byte form", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuoteCase{"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"truncated sequence at end", "x\xe2\x82", R"("x\xe2\x82")"},
        QuoteCase{"truncated four-byte sequence then ASCII", "\xf0\x9f\x98!",
                  R"("\xf0\x9f\x98!")"},
        QuoteCase{"printable multi-byte letters", "日本 Ünïcode", R"("日本 Ünïcode")"},
        QuoteCase{"combining mark", "e\u0301", "\"e\u0301\""},
        QuoteCase{"symbol beyond the BMP", "\U0001F600", "\"\U0001F600\""},
        QuoteCase{"em dash and euro", "\u2014\u20ac", "\"\u2014\u20ac\""},
        QuoteCase{"replacement character as written", "\uFFFD", "\"\uFFFD\""},
        QuoteCase{"C1 control", "\u0085", R"("\u0085")"},
        QuoteCase{"no-break space is not the ASCII space", "a\u00a0b", R"("a\u00a0b")"},
        QuoteCase{"ideographic space", "\u3000", R"("\u3000")"},
        QuoteCase{"zero-width space (format)", "\u200b", R"("\u200b")"},
        QuoteCase{"line separator", "\u2028", R"("\u2028")"},
        QuoteCase{"byte-order mark", "\ufeff", R"("\ufeff")"},
        QuoteCase{"private use", "\ue000", R"("\ue000")"},
        QuoteCase{"unassigned", "\u0378", R"("\u0378")"},
        QuoteCase{"format character beyond the BMP", "\U000E0001", R"("\U000e0001")"},
        QuoteCase{"last code point", "\U0010FFFF", R"("\U0010ffff")"},
        QuoteCase{"word", "name", R"("name")"},
        QuoteCase{"no-break space then line separator", "\xC2\xA0\xE2\x80\xA8",
                  R"("\u00a0\u2028")"},
        QuoteCase{"tag character", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"accented word and emoji", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                  "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        QuoteCase{"invalid byte before ASCII", "\xFFok", R"("\xffok")"}));

TEST(ListTest, Forms) {
  const struct {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, "[]"},
      {{"grid"}, "[grid]"},
      {{"grid", "realtime"}, "[grid realtime]"},
      {{"", ""}, "[ ]"},
      {{"a b", "\"c\""}, "[a b \"c\"]"},  // items are not quoted or escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(List(c.in), c.want);
    EXPECT_EQ(List(std::optional<std::vector<std::string>>(c.in)), c.want);
  }
  EXPECT_EQ(List(std::optional<std::vector<std::string>>()), "[]");
}

// Control characters escaped as %q escapes them, without the quotes;
// everything else, backslashes and invalid bytes included, as it was.
TEST(EscapeControlsTest, OnlyControlCharacters) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"job-1", "job-1"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"x\n2026/01/01 00:00:00 job forged completed", "x\\n2026/01/01 00:00:00 job forged completed"},
      {"\r\t\a\b\f\v", "\\r\\t\\a\\b\\f\\v"},
      {std::string("nul\0\x1b[2J\x7f", 9), "nul\\x00\\x1b[2J\\x7f"},
      {"next\u0085line", "next\\u0085line"},
      {"quote \" back\\slash \xff \u00e9 \u2028", "quote \" back\\slash \xff \u00e9 \u2028"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.want) << Quote(c.text);
}

TEST(RedactTest, EveryWholeOccurrenceAndNothingElse) {
  struct Case {
    std::string text, secret, want;
  };
  const Case cases[] = {
      {"proxy said: pw in pw", "pw", "proxy said: *** in ***"},
      // As a whole value only: a JSON string, a form field, a URL's user
      // information; never inside another word.
      {"Unauthorized: {\"password\":\"a\"} password=a&b=a a", "a",
       "Unauthorized: {\"password\":\"***\"} password=***&b=*** ***"},
      {"http://user:pw@host/ pwned spw pw_ pw\xc3\xa9", "pw", "http://user:***@host/ pwned spw pw_ pw\xc3\xa9"},
      {"aaaa aa", "aa", "aaaa ***"},
      {"token=s3cret-x&s3cret", "s3cret", "token=***-x&***"},
      // An edge that is not a word character needs no boundary there.
      {"x-key-y", "-key-", "x***y"},
      // The stars put in are not searched again, even for a secret of stars.
      {"a*b", "*", "a***b"},
      {"nothing here", "pw", "nothing here"},
      {"an empty secret", "", "an empty secret"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    Redact(text, c.secret);
    EXPECT_EQ(text, c.want) << c.text;
  }
}

}  // namespace
}  // namespace talvoro::format
