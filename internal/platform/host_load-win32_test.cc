// The process list on Windows (under Wine in the tests): Wine's own
// services.exe runs in every prefix, and is found by its name in any case,
// with or without ".exe"; this process itself is never counted. A watch
// looks the same way each time.
#include <gtest/gtest.h>

#include "internal/platform/host_load.h"

namespace talvoro::platform {
namespace {

TEST(ProgramsRunningWin32Test, ByExecutableNameWithoutRegardToCase) {
  const auto found = ProgramsRunning(
      {"SERVICES.EXE", "services", "Services.Exe", "no-such-program.exe", "host_load_test.exe"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{"SERVICES.EXE", "services", "Services.Exe"}));
}

TEST(ProgramWatchWin32Test, EachLookReadsTheSnapshotWhole) {
  ProgramWatch watch;
  const std::vector<std::string> names{"services.exe", "no-such-program.exe"};
  for (int look = 0; look < 3; ++look) {
    const auto found = watch.Running(names);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, std::vector<std::string>{"services.exe"});
    // Nothing kept: every process of the snapshot, this one among them.
    EXPECT_GE(watch.NamesRead(), 2U);
  }
}

}  // namespace
}  // namespace talvoro::platform
