/*
 * Picks the next heartbeat by whether a tick newer than the served one has passed.
 */
#include "internal/agent/ticker.h"

namespace talvoro::agent {

Tick nextTick(Clock::time_point start, Clock::duration period,
              Clock::time_point served, Clock::time_point now) {
  // Division truncates: with period 10, 47 after start gives 40.
  const Clock::time_point latest = start + ((now - start) / period) * period;
  if (latest > served) return {now, latest};
  return {served + period, served + period};
}

}  // namespace talvoro::agent
