// The owner's working hours: whether a moment lies inside one of the spans
// of the schedule, in the machine's local time, and when that next changes.
// Pure: the moment and the local time come from the caller, so that tests
// can pass any clock and any time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace talvoro::agent {

using SystemTime = std::chrono::system_clock::time_point;

// Whether the local wall-clock moment (day of the week 0 Sunday .. 6
// Saturday, minutes after midnight 0..1439) lies inside a span. A span
// whose ToMinute is at or before its FromMinute runs over midnight into the
// next day; a span that begins on Saturday runs into Sunday.
bool insideSchedule(const std::vector<config::ScheduleSpan>& schedule, int weekday, int minute);

struct ScheduleState {
  bool working = true;  // inside a span, or no schedule at all
  // The first moment after now at which working changes; nullopt when it
  // never does (no schedule, every hour of the week, or none).
  std::optional<SystemTime> change;
};

// Where now stands. Local time as the system converts it (platform::
// LocalTime): a day on which the clocks go forward or back has a wall-clock
// minute missing or twice, and a change falls on the real moment the wall
// clock shows its minute. The search looks at most eight days ahead, one
// minute at a time.
ScheduleState scheduleAt(const std::vector<config::ScheduleSpan>& schedule, SystemTime now);

// "Mon 22:00": the local day and time of t.
std::string scheduleMoment(SystemTime t);

// The line of a pause outside the working hours: "paused: schedule (until
// Mon 22:00)", or "paused: schedule (no working hours)" when none come.
std::string schedulePauseLine(const ScheduleState& state);

}  // namespace talvoro::agent
