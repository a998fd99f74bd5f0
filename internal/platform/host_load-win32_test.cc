// The process list on Windows (under Wine in the tests): Wine's own
// services.exe runs in every prefix, and is found by its name in any case,
// with or without ".exe"; this process itself is never counted.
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

}  // namespace
}  // namespace talvoro::platform
