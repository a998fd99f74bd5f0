/*
 * Converts stop timeouts between text and milliseconds: the parser sums number and unit pairs from
 * left to right, in whatever order the units come, and the formatter splits a duration from hours
 * down to milliseconds.
 */
#include "cmd/talvoro-node/stop_timeout.h"

#include <cstdint>

namespace talvoro::cmd {

Result<std::chrono::milliseconds> ParseStopTimeout(std::string_view text) {
  constexpr int64_t kMaxMs = 24LL * 60 * 60 * 1000;
  const auto invalid = [&] { return Fail("invalid duration"); };
  if (text.empty()) return invalid();
  int64_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    int64_t n = 0;
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      n = n * 10 + (text[at] - '0');
      // Checked at each digit, so n stays small enough that neither the next digit nor the
      // multiplication by unit can overflow.
      if (n > kMaxMs) return Fail("longer than 24h");
      ++at;
    }
    if (at == start) return invalid();
    int64_t unit = 0;
    // Only a number that is the whole text may lack a unit: "45" is 45000 ms, "1s2" fails.
    if (at == text.size() && start == 0) {
      unit = 1000;  // a bare number: seconds
    } else if (text.substr(at, 2) == "ms") {
      // Matched before the plain m, which would take "500ms" as 500 minutes and then fail on the
      // s.
      unit = 1, at += 2;
    } else if (at < text.size() && text[at] == 's') {
      unit = 1000, ++at;
    } else if (at < text.size() && text[at] == 'm') {
      unit = 60 * 1000, ++at;
    } else if (at < text.size() && text[at] == 'h') {
      unit = 60 * 60 * 1000, ++at;
    } else {
      return invalid();
    }
    total += n * unit;
    if (total > kMaxMs) return Fail("longer than 24h");
  }
  return std::chrono::milliseconds(total);
}

std::string FormatStopTimeout(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  const auto part = [&](int64_t unit, const char* name) {
    if (ms >= unit) {
      out += std::to_string(ms / unit) + name;
      // The remainder goes to the next smaller unit: 90500 gives 1m, then 30s, then 500ms.
      ms %= unit;
    }
  };
  part(60 * 60 * 1000, "h");
  part(60 * 1000, "m");
  part(1000, "s");
  part(1, "ms");
  return out;
}

}  // namespace talvoro::cmd
