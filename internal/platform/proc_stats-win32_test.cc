// The Windows side's own figures: threads counted, handles of every kind,
// no descriptor limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/proc_stats.h"

namespace talvoro::platform {
namespace {

TEST(ProcessFiguresWin32Test, ThreadsAndHandlesFollowTheProcessAndNoLimit) {
  const ProcessFigures before = ReadProcessFigures();
  ASSERT_TRUE(before.threads);
  // Wine's handle count is always 0, which is left out; Windows counts.
  const bool counted = before.open_descriptors.has_value();
  EXPECT_GE(*before.threads, 1);
  EXPECT_FALSE(before.max_descriptors);

  // Four threads parked until the figures are read, and four event handles
  // (not files: every kind of handle counts).
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::vector<HANDLE> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(events.back(), nullptr);
  }
  const ProcessFigures during = ReadProcessFigures();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (HANDLE e : events) ::CloseHandle(e);

  ASSERT_TRUE(during.threads);
  EXPECT_GE(*during.threads, *before.threads + 4);
  EXPECT_EQ(during.open_descriptors.has_value(), counted);
  // The events and the threads' own handles.
  if (counted) {
    EXPECT_GE(*during.open_descriptors, *before.open_descriptors + 8);
  }
}

}  // namespace
}  // namespace talvoro::platform
