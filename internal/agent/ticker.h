// The heartbeat's schedule, kept apart from the clock so that it can be
// checked without waiting.
#pragma once

#include <chrono>

namespace talvoro::agent {

using Clock = std::chrono::steady_clock;

struct Tick {
  Clock::time_point due;   // when to write the next heartbeat
  Clock::time_point tick;  // the tick it stands for
};

// Ticks fall at start + n * period. Given the tick just served and the time
// its write ended, returns the next one. Ticks that fell due while the write
// was blocked are not made up: one of them waits and is served at once, the
// rest are dropped, and the rhythm resumes at the following multiple.
Tick nextTick(Clock::time_point start, Clock::duration period,
              Clock::time_point served, Clock::time_point now);

}  // namespace talvoro::agent
