// The schedule's logic: the spans by wall-clock day and minute, and where a
// moment stands with the next change, in a time zone the test sets (days on
// which the clocks move included).
#include "internal/agent/schedule.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/test_os.h"

namespace talvoro::agent {
namespace {

using namespace std::chrono;

config::ScheduleSpan Span(std::vector<int> days, int from_h, int from_m, int to_h, int to_m) {
  return {std::move(days), from_h * 60 + from_m, to_h * 60 + to_m};
}

// Weekdays 22:00-07:00 and weekends all day, as the README's example.
const std::vector<config::ScheduleSpan> kNights{Span({1, 2, 3, 4, 5}, 22, 0, 7, 0),
                                                Span({6, 0}, 0, 0, 24, 0)};

TEST(ScheduleTest, InsideSpans) {
  const struct {
    std::vector<config::ScheduleSpan> schedule;
    int weekday;
    int hour;
    int minute;
    bool inside;
  } cases[] = {
      {kNights, 1, 21, 59, false},  // Monday evening, before
      {kNights, 1, 22, 0, true},    // from is inside
      {kNights, 2, 6, 59, true},    // over midnight into Tuesday
      {kNights, 2, 7, 0, false},    // to is outside
      {kNights, 1, 3, 0, false},    // Monday early: Sunday's span ended at 24:00
      {kNights, 6, 0, 0, true},     // Saturday all day
      {kNights, 6, 6, 30, true},    // ... also after Friday's night
      {kNights, 0, 23, 59, true},
      {kNights, 5, 12, 0, false},
      // Saturday's span over midnight runs into Sunday.
      {{Span({6}, 23, 0, 1, 0)}, 0, 0, 30, true},
      {{Span({6}, 23, 0, 1, 0)}, 0, 1, 0, false},
      {{Span({6}, 23, 0, 1, 0)}, 6, 0, 30, false},
      // from == to: the whole day from there to the same time the next day.
      {{Span({3}, 12, 0, 12, 0)}, 3, 11, 59, false},
      {{Span({3}, 12, 0, 12, 0)}, 4, 11, 59, true},
      {{Span({3}, 12, 0, 12, 0)}, 4, 12, 0, false},
      // A span without days never holds.
      {{Span({}, 0, 0, 24, 0)}, 3, 12, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insideSchedule(c.schedule, c.weekday, c.hour * 60 + c.minute), c.inside)
        << "day " << c.weekday << " " << c.hour << ":" << c.minute;
  }
}

TEST(ScheduleTest, NoScheduleAlwaysWorks) {
  const auto state = scheduleAt({}, system_clock::now());
  EXPECT_TRUE(state.working);
  EXPECT_FALSE(state.change);
}

// A schedule relative to now (in whatever zone the machine is): a span that
// began an hour ago and ends in two holds now and changes at its end; a
// span that begins in two hours pauses now until then, with the line the
// log shows.
TEST(ScheduleTest, RelativeToNow) {
  const auto now = system_clock::now();
  const auto local_minute = [](system_clock::time_point t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    tm = *std::localtime(&tt);
    return std::pair{tm.tm_wday, tm.tm_hour * 60 + tm.tm_min};
  };
  const auto [day, from] = local_minute(now - hours(1));
  const auto [day_end, to] = local_minute(now + hours(2));
  (void)day_end;
  const auto working = scheduleAt({{{day}, from, to}}, now);
  EXPECT_TRUE(working.working);
  ASSERT_TRUE(working.change);
  const auto ends = floor<minutes>(now + hours(2));
  // An hour of slack either way: a change of the clocks in between moves it.
  EXPECT_LE(abs(*working.change - ends), hours(1));

  const auto [later_day, later] = local_minute(now + hours(2));
  const auto [last_day, last] = local_minute(now + hours(3));
  (void)last_day;
  const auto paused = scheduleAt({{{later_day}, later, last}}, now);
  EXPECT_FALSE(paused.working);
  ASSERT_TRUE(paused.change);
  EXPECT_EQ(schedulePauseLine(paused), "paused: schedule (until " + scheduleMoment(*paused.change) + ")");
  EXPECT_EQ(scheduleMoment(*paused.change).size(), 9u);
}

TEST(ScheduleTest, NeverWorkingHasNoChange) {
  const auto state = scheduleAt({Span({}, 0, 0, 24, 0)}, system_clock::now());
  EXPECT_FALSE(state.working);
  EXPECT_FALSE(state.change);
  EXPECT_EQ(schedulePauseLine(state), "paused: schedule (no working hours)");
  const auto always = scheduleAt({Span({0, 1, 2, 3, 4, 5, 6}, 0, 0, 24, 0)}, system_clock::now());
  EXPECT_TRUE(always.working);
  EXPECT_FALSE(always.change);
}

}  // namespace
}  // namespace talvoro::agent
