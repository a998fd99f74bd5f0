// The schedule in Europe/Berlin around the changes of the clocks in 2027
// (Sunday 28 March 02:00 CET -> 03:00 CEST, Sunday 31 October 03:00 CEST ->
// 02:00 CET), through moments the test gives.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/schedule.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_os.h"

namespace talvoro::agent {
namespace {

using namespace std::chrono;

// Times become minutes of the day: 22:00 to 07:00 is 1320 to 420, an end before the start meaning
// the next morning. Days count from Sunday as 0.
config::ScheduleSpan Span(std::vector<int> days, int from_h, int from_m, int to_h, int to_m) {
  return {std::move(days), from_h * 60 + from_m, to_h * 60 + to_m};
}

// Builds an instant from UTC fields; sys_days carries no local zone, so the TZ that the fixture
// sets cannot shift the expected values.
SystemTime UTC(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi);
}

class BerlinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace().Set("TZ", "Europe/Berlin");
    ::talvoro::testing::ReloadTimeZone();
  }
  void TearDown() override {
    env_.reset();  // TZ as it was, then read again
    ::talvoro::testing::ReloadTimeZone();
  }
  // Optional so that TearDown can restore TZ before its reload; a plain member would restore it
  // only on destruction, after TearDown.
  std::optional<::talvoro::testing::ScopedEnv> env_;
};

// Berlin is UTC+1 in winter and UTC+2 in summer: Saturday 22:00 on 27 March is 21:00 UTC and
// Sunday 07:00 is 05:00 UTC, eight hours later, while the October night runs from 20:00 to 06:00
// UTC.
TEST_F(BerlinTest, ChangesAcrossTheClocks) {
  // No span begins on Sunday, so once Saturday's night ends on Sunday at 07:00 nothing holds until
  // Monday 22:00.
  const std::vector<config::ScheduleSpan> nights{Span({1, 2, 3, 4, 5}, 22, 0, 7, 0),
                                                 Span({6}, 22, 0, 7, 0)};
  const struct {
    const char* what;
    std::vector<config::ScheduleSpan> schedule;
    SystemTime now;
    bool working;
    // The exact instant, since the text cannot tell the two 02:00 of 31 October apart: 00:00 UTC
    // and 01:00 UTC both read Sun 02:00.
    SystemTime change;
    std::string line;  // when paused
  } cases[] = {
      {"Friday noon, before the night", nights, UTC(2027, 3, 26, 11, 0), false,
       UTC(2027, 3, 26, 21, 0), "paused: schedule (until Fri 22:00)"},
      {"Saturday's night ends at 07:00 summer time: eight real hours", nights,
       UTC(2027, 3, 27, 21, 0), true, UTC(2027, 3, 28, 5, 0), ""},
      {"Saturday's night ends at 07:00 winter time: ten real hours", nights,
       UTC(2027, 10, 30, 20, 0), true, UTC(2027, 10, 31, 6, 0), ""},
      {"Sunday morning in summer time, paused until Monday 22:00", nights,
       UTC(2027, 3, 28, 6, 0), false, UTC(2027, 3, 29, 20, 0),
       "paused: schedule (until Mon 22:00)"},
      // 02:30 does not exist on 28 March: the span holds from 03:00 CEST.
      {"a span that begins in the missing hour", {Span({0}, 2, 30, 4, 0)},
       UTC(2027, 3, 28, 0, 30), false, UTC(2027, 3, 28, 1, 0),
       "paused: schedule (until Sun 03:00)"},
      // 02:00-02:30 comes twice on 31 October: each time.
      {"the repeated hour, first time", {Span({0}, 2, 0, 2, 30)}, UTC(2027, 10, 30, 23, 30),
       false, UTC(2027, 10, 31, 0, 0), "paused: schedule (until Sun 02:00)"},
      {"the repeated hour, inside the first time", {Span({0}, 2, 0, 2, 30)},
       UTC(2027, 10, 31, 0, 10), true, UTC(2027, 10, 31, 0, 30), ""},
      {"the repeated hour, between the two", {Span({0}, 2, 0, 2, 30)},
       UTC(2027, 10, 31, 0, 40), false, UTC(2027, 10, 31, 1, 0),
       "paused: schedule (until Sun 02:00)"},
      {"the repeated hour, after the second", {Span({0}, 2, 0, 2, 30)},
       UTC(2027, 10, 31, 1, 45), false, UTC(2027, 11, 7, 1, 0),
       "paused: schedule (until Sun 02:00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto state = scheduleAt(c.schedule, c.now);
    EXPECT_EQ(state.working, c.working);
    // Guards the dereference below; a failure here ends the whole test, so later cases do not run.
    ASSERT_TRUE(state.change);
    EXPECT_EQ(*state.change, c.change)
        << duration_cast<minutes>(*state.change - c.change).count() << " min off";
    if (!c.working) {
      EXPECT_EQ(schedulePauseLine(state), c.line);
    }
  }
}

}  // namespace
}  // namespace talvoro::agent
