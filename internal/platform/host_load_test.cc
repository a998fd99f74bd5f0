// The processors' counters as the system gives them.
#include "internal/platform/host_load.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace talvoro::platform {
namespace {

TEST(SystemCpuTimesTest, BusyWithinTotalAndGrowing) {
  const auto first = SystemCpuTimes();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(first->busy_seconds, 0);
  EXPECT_LE(first->busy_seconds, first->total_seconds);
  // A spinning thread makes both grow.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile unsigned long spins = 0;
  while (std::chrono::steady_clock::now() < until) spins = spins + 1;
  const auto second = SystemCpuTimes();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_GT(second->busy_seconds, first->busy_seconds);
  EXPECT_GT(second->total_seconds, first->total_seconds);
  EXPECT_LE(second->busy_seconds - first->busy_seconds,
            second->total_seconds - first->total_seconds + 1e-6);
}

// The kept reader reads the same counters at each reading: they grow as a
// fresh reading's do, and a fresh one taken between two of its readings
// falls between them.
TEST(CpuCountersTest, ReadingAgainAndAgain) {
  CpuCounters counters;
  auto before = counters.Read();
  ASSERT_TRUE(before) << before.error().message();
  for (int i = 0; i < 3; ++i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    volatile unsigned long spins = 0;
    while (std::chrono::steady_clock::now() < until) spins = spins + 1;
    const auto fresh = SystemCpuTimes();
    ASSERT_TRUE(fresh) << fresh.error().message();
    const auto after = counters.Read();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_GT(after->busy_seconds, before->busy_seconds);
    EXPECT_LE(after->busy_seconds, after->total_seconds);
    EXPECT_LE(before->total_seconds, fresh->total_seconds);
    EXPECT_LE(fresh->total_seconds, after->total_seconds);
    EXPECT_LE(fresh->busy_seconds, after->busy_seconds);
    before = after;
  }
}

TEST(ProgramsRunningTest, NoNamesNoLook) {
  const auto none = ProgramsRunning({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace talvoro::platform
