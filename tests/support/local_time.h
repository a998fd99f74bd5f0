// A time of day as the owner's schedule writes it, in this machine's local
// time (the zone the node under test judges its schedule in).
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace talvoro::testing {

// "HH:MM" of t in local time.
inline std::string LocalHourMinute(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return std::string(text);
}

}  // namespace talvoro::testing
