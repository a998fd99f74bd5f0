#include "internal/agent/schedule.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "internal/platform/platform.h"

namespace talvoro::agent {
namespace {

using std::chrono::minutes;
using std::chrono::system_clock;

// Eight days: a schedule that changes at all changes within a week, and a
// day more covers a change at the far end of a day the clocks moved.
constexpr int kSearchMinutes = 8 * 24 * 60;

bool onDay(const config::ScheduleSpan& span, int weekday) {
  for (int d : span.Days) {
    if (d == weekday) return true;
  }
  return false;
}

std::optional<bool> workingAt(const std::vector<config::ScheduleSpan>& schedule, SystemTime t) {
  const auto local = platform::LocalTime(system_clock::to_time_t(t));
  if (!local) return std::nullopt;
  return insideSchedule(schedule, local->tm_wday, local->tm_hour * 60 + local->tm_min);
}

}  // namespace

bool insideSchedule(const std::vector<config::ScheduleSpan>& schedule, int weekday, int minute) {
  const int yesterday = (weekday + 6) % 7;
  for (const auto& span : schedule) {
    if (span.ToMinute > span.FromMinute) {
      if (onDay(span, weekday) && minute >= span.FromMinute && minute < span.ToMinute) return true;
    } else {
      // Over midnight: from FromMinute on the day it begins, and until
      // ToMinute on the next.
      if (onDay(span, weekday) && minute >= span.FromMinute) return true;
      if (onDay(span, yesterday) && minute < span.ToMinute) return true;
    }
  }
  return false;
}

ScheduleState scheduleAt(const std::vector<config::ScheduleSpan>& schedule, SystemTime now) {
  if (schedule.empty()) return {};
  // A time the system cannot convert counts as working: the node must not
  // stay paused for a clock it cannot read.
  const bool working = workingAt(schedule, now).value_or(true);
  ScheduleState state{working, std::nullopt};
  // Changes fall on whole minutes (every zone in use is offset from UTC by
  // whole minutes), so the search goes from one minute boundary to the next.
  auto t = std::chrono::floor<minutes>(now);
  for (int i = 0; i < kSearchMinutes; ++i) {
    t += minutes(1);
    if (workingAt(schedule, t).value_or(true) != working) {
      state.change = t;
      break;
    }
  }
  return state;
}

std::string scheduleMoment(SystemTime t) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  const auto local = platform::LocalTime(system_clock::to_time_t(t));
  if (!local || local->tm_wday < 0 || local->tm_wday > 6) return "?";
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", local->tm_hour % 100, local->tm_min % 100);
  return std::string(kDays[static_cast<std::size_t>(local->tm_wday)]) + " " + hm;
}

std::string schedulePauseLine(const ScheduleState& state) {
  if (!state.change) return "paused: schedule (no working hours)";
  return "paused: schedule (until " + scheduleMoment(*state.change) + ")";
}

}  // namespace talvoro::agent
