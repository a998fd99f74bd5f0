// The process list on Windows (under Wine in the tests): Wine's own
// services.exe runs in every prefix, and is found by its name in any case,
// with or without ".exe"; this process itself is never counted. A watch
// looks the same way each time.
#include <gtest/gtest.h>

#include "internal/platform/host_load.h"
#include "tests/support/eventually.h"

namespace talvoro::platform {
namespace {

TEST(ProgramsRunningWin32Test, ByExecutableNameWithoutRegardToCase) {
  // The other cases of this test program may run beside it, in the same
  // prefix and under the same name, for a moment: looked at again until
  // they are gone, only this process is left under that name.
  const std::vector<std::string> names{"SERVICES.EXE", "services", "Services.Exe",
                                       "no-such-program.exe", "host_load_test.exe"};
  Result<std::vector<std::string>> found = ProgramsRunning(names);
  ::talvoro::testing::Eventually([&] {
    found = ProgramsRunning(names);
    return found && found->size() == 3;
  }, std::chrono::seconds(30));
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
