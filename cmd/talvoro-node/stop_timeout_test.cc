/*
 * Checks the conversion both ways against fixed examples: texts with their milliseconds, texts
 * that must be refused, and durations with their shortest text.
 */
#include "cmd/talvoro-node/stop_timeout.h"

#include <gtest/gtest.h>

namespace talvoro::cmd {
namespace {

using std::chrono::milliseconds;

TEST(StopTimeoutTest, ParsesDurations) {
  const struct {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"30s", 30000}, {"0", 0},       {"0s", 0},           {"45", 45000},
      {"500ms", 500}, {"1m30s", 90000}, {"2h", 7200000}, {"1m500ms", 60500},
  };
  for (const auto& c : cases) {
    auto d = ParseStopTimeout(c.text);
    // Ends the test on a failed parse, as the count below needs a value.
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ms) << c.text;
  }
}

TEST(StopTimeoutTest, RefusesWhatIsNoDuration) {
  // "25h" exceeds the cap only once multiplied by its unit, the long run of nines already while
  // its digits are read.
  for (const char* text : {"", "s", "-1s", "1.5s", "10x", "3 s", "1s2", "25h", "99999999999999999s"}) {
    EXPECT_FALSE(ParseStopTimeout(text)) << text;
  }
}

TEST(StopTimeoutTest, FormatsShortestForm) {
  EXPECT_EQ(FormatStopTimeout(milliseconds(30000)), "30s");
  EXPECT_EQ(FormatStopTimeout(milliseconds(0)), "0s");
  EXPECT_EQ(FormatStopTimeout(milliseconds(90500)), "1m30s500ms");
  EXPECT_EQ(FormatStopTimeout(milliseconds(3600000)), "1h");
}

}  // namespace
}  // namespace talvoro::cmd
