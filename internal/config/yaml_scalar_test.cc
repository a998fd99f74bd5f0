/*
 * Runs tables of spellings through the resolver: first the kind each one gets, then exact integer
 * values up to both ends of int64, then which texts the writer has to quote. The loops stream the
 * text into their assertions, so a failure names its case.
 */
#include "internal/config/yaml_scalar.h"

#include <gtest/gtest.h>

#include <string>

namespace talvoro::config::yaml {
namespace {

TEST(ResolveTest, PlainScalarsResolveAsYaml11) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // Near misses stand beside accepted forms: "0x" has no digits, "1e400" overflows a double while
  // "1e-400" becomes zero, and "2001-12-14T" lacks its time.
  const Case cases[] = {
      {"", Kind::kNull},          {"~", Kind::kNull},           {"Null", Kind::kNull},
      {"nULL", Kind::kStr},       {"True", Kind::kBool},        {"FALSE", Kind::kBool},
      {"yes", Kind::kStr},        {"12", Kind::kInt},           {"-0x1F", Kind::kInt},
      {"0B11", Kind::kInt},       {"0o17", Kind::kInt},         {"1_000", Kind::kInt},
      {"0b-1", Kind::kInt},       {"18446744073709551615", Kind::kUint},
      {"0x", Kind::kStr},         {"09", Kind::kFloat},         {"1.5", Kind::kFloat},
      {"-.5", Kind::kFloat},      {".5", Kind::kFloat},         {"1e3", Kind::kFloat},
      {"1.", Kind::kFloat},       {".inf", Kind::kFloat},       {"-.Inf", Kind::kFloat},
      {".NaN", Kind::kFloat},     {".nAn", Kind::kStr},         {"1e400", Kind::kStr},
      {"1e-400", Kind::kFloat},   {"1.2.3", Kind::kStr},        {"1:30", Kind::kStr},
      {"2001-12-14", Kind::kTimestamp},
      {"2001-12-14t21:59:43.10-05:00", Kind::kTimestamp},
      {"2001-12-14 21:59:43.10 -5", Kind::kTimestamp},
      {"2001-12-14T", Kind::kStr}, {"<<", Kind::kMerge},        {"_1", Kind::kStr},
      {"+", Kind::kStr},          {"-", Kind::kStr},            {"127.0.0.1", Kind::kStr},
  };
  for (const auto& c : cases) {
    // Comparing tags makes failures readable; kInt and kUint share "!!int", so they count as equal
    // here.
    EXPECT_EQ(ShortTag(ResolvePlain(c.text).kind), ShortTag(c.kind)) << c.text;
  }
}

TEST(ResolveTest, IntegerValuesAndLimits) {
  struct Case {
    std::string_view text;
    int64_t value;
  };
  const Case cases[] = {
      {"010", 8},     {"0x_ff", 255}, {"-0b101", -5},
      {"+42", 42},    {"0", 0},       {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    Resolved r = ResolvePlain(c.text);
    // Stops at a wrong kind, because integer need not hold the value then.
    ASSERT_EQ(r.kind, Kind::kInt) << c.text;
    EXPECT_EQ(r.integer, c.value) << c.text;
  }
  // One below INT64_MIN: the magnitude is too large for ParseSigned and the sign rules out
  // ParseUnsigned, so it arrives as a float marked as an integer literal.
  Resolved big = ResolvePlain("-9223372036854775809");
  EXPECT_EQ(big.kind, Kind::kFloat);
  EXPECT_TRUE(big.integer_literal);
  EXPECT_FALSE(ResolvePlain("-1.5e18").integer_literal);
}

TEST(ResolveTest, WriterQuotesEverythingThatWouldNotReadAsText) {
  for (std::string_view s : {"", "null", "~", "true", "y", "N", "on", "OFF", "12", "0x1F",
                             "1_0", "1:30", "-1:30.5", "2001-12-14", ".inf", "<<", "=", "0o7",
                             "+.5"}) {
    EXPECT_TRUE(ReadsAsNonText(s)) << s;
  }
  // "1:60" stays text because a base-60 group ends at 59.
  for (std::string_view s : {"grid", "yess", "1.2.3", "127.0.0.1", "1:60", "=x", "http://a:1"}) {
    EXPECT_FALSE(ReadsAsNonText(s)) << s;
  }
}

}  // namespace
}  // namespace talvoro::config::yaml
