// The parts of process execution that are the same on every system: built
// and run for each.
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "internal/platform/process.h"

namespace talvoro::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(ProcessTextTest, ExitStatusText) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "exit status 0"},         {1, "exit status 1"},
      {255, "exit status 255"},     {65535, "exit status 65535"},
      {65536, "exit status 0x10000"}, {0xC0000005u, "exit status 0xc0000005"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusText(c.code), c.text) << c.code;
}

TEST(ProcessTextTest, DeadlineAfter) {
  const auto now = Clock::now();
  EXPECT_LE(DeadlineAfter(-1), now);
  EXPECT_LE(DeadlineAfter(-9223372036854775807LL), now);
  EXPECT_GE(DeadlineAfter(0), now);
  const auto in30 = DeadlineAfter(30);
  EXPECT_GE(in30, now + seconds(30));
  EXPECT_LT(in30, now + seconds(90));
  // Too far to represent: never.
  EXPECT_EQ(DeadlineAfter(9223372036854775807LL), kNoDeadline);
  EXPECT_EQ(DeadlineAfter(9223372036LL * 1000), kNoDeadline);
}

}  // namespace
}  // namespace talvoro::platform
