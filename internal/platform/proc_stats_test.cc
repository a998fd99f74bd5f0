#include "internal/platform/proc_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace talvoro::platform {
namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The figures every system gives, each within what this test process can
// be: started before now, using some memory, CPU and descriptors.
TEST(ProcessFiguresTest, EverySystemGivesTheCommonFigures) {
  const ProcessFigures p = ReadProcessFigures();
  ASSERT_TRUE(p.cpu_seconds);
  ASSERT_TRUE(p.start_time_seconds);
  ASSERT_TRUE(p.resident_bytes);
  ASSERT_TRUE(p.virtual_bytes);
  EXPECT_GE(*p.cpu_seconds, 0);
  const double now = WallSeconds();
  EXPECT_LE(*p.start_time_seconds, now + 1);
  EXPECT_GT(*p.start_time_seconds, now - 3600);
  EXPECT_GT(*p.resident_bytes, 1 << 20);
  EXPECT_GT(*p.virtual_bytes, 1 << 20);
  EXPECT_GE(*p.virtual_bytes, *p.resident_bytes / 4);  // the same order, not a unit apart
  // Where the system counts them (the -posix and -win32 tests say where it
  // must).
  if (p.open_descriptors) {
    EXPECT_GE(*p.open_descriptors, 3);  // standard input, output, error at least
  }
}

// The figures follow what the process does: they are read now, not once.
TEST(ProcessFiguresTest, FiguresFollowTheProcess) {
  const ProcessFigures before = ReadProcessFigures();
  ASSERT_TRUE(before.cpu_seconds && before.resident_bytes);

  // Eight open files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::vector<std::FILE*> files;
  std::vector<std::filesystem::path> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(dir / ("talvoro-proc-stats-" + std::to_string(i) + "-" +
                           std::to_string(before.start_time_seconds.value_or(0))));
    std::FILE* f = std::fopen(names.back().string().c_str(), "wb");
    ASSERT_NE(f, nullptr) << names.back();
    files.push_back(f);
  }
  // 64 MiB written, so that it is in RAM.
  std::vector<char> block(64 << 20, 1);
  // CPU time until the clock of the process's CPU time moves (its tick is at
  // most 1/64 s).
  ProcessFigures during = ReadProcessFigures();
  volatile uint64_t sum = 0;
  for (int round = 0; round < 100000 && during.cpu_seconds <= before.cpu_seconds; ++round) {
    for (int i = 0; i < 100000; ++i) sum = sum + static_cast<uint64_t>(i);
    during = ReadProcessFigures();
  }

  ASSERT_TRUE(during.cpu_seconds && during.resident_bytes);
  EXPECT_GT(*during.cpu_seconds, *before.cpu_seconds);
  const bool counted = before.open_descriptors.has_value();
  EXPECT_EQ(during.open_descriptors.has_value(), counted);
  if (counted) {
    EXPECT_GE(*during.open_descriptors, *before.open_descriptors + 8);
  }
  // ThreadSanitizer's allocator and shadow memory change what stays resident
  // (seen: a 64 MiB block written and the figure lower than before), so the
  // growth is checked in the other builds.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVORO_TSAN_BUILD 1
#endif
#endif
#ifndef TALVORO_TSAN_BUILD
  EXPECT_GE(*during.resident_bytes, *before.resident_bytes + (48 << 20)) << block[block.size() / 2];
#else
  EXPECT_GT(*during.resident_bytes, 0u) << block[block.size() / 2];
#endif

  for (std::FILE* f : files) std::fclose(f);
  for (const auto& name : names) {
    std::error_code ec;
    std::filesystem::remove(name, ec);
  }
  if (counted) {
    const ProcessFigures after = ReadProcessFigures();
    ASSERT_TRUE(after.open_descriptors);
    EXPECT_LE(*after.open_descriptors, *during.open_descriptors - 8);
  }
}

}  // namespace
}  // namespace talvoro::platform
