#include "internal/format/space.h"

#include <gtest/gtest.h>

namespace talvoro::format {
namespace {

TEST(SpaceTest, TrimSpace) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {" \t\r\n\v\fa b\t ", "a b"},
      {"\u00a0\u3000a\u2003", "a"},             // no-break, ideographic, em space
      {"\u0085a\u2028\u2029\u202f\u205f\u1680", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},       // zero width space is not white space
      {"\xff a \xfe", "\xff a \xfe"},           // invalid bytes are kept
      {" \xe2\x80", "\xe2\x80"},                // a cut-off sequence too
      {"\u3000 \t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(HasNonSpace(c.in), !c.want.empty()) << c.in;
  }
}

}  // namespace
}  // namespace talvoro::format
