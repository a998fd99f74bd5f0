// The process list on Linux: a copy of sleep under a short name of the
// test's own is found by its kernel name, exactly; this process itself is
// never counted.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/host_load.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace talvoro::platform {
namespace {

TEST(ProgramsRunningPosixTest, ByKernelName) {
  ::talvoro::testing::TempDir tmp;
  const auto game = tmp.path() / "tv-game";
  std::filesystem::copy_file("/bin/sleep", game);
  std::string path = game.string();
  std::string arg = "600";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::vector<std::string> names{"TV-GAME", "tv-gam", "tv-game", "host_load_test"};
  const bool seen = ::talvoro::testing::Eventually([&] {
    const auto found = ProgramsRunning(names);
    return found && *found == std::vector<std::string>{"tv-game"};
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(::talvoro::testing::Eventually([&] {
    const auto found = ProgramsRunning(names);
    return found && found->empty();
  }));
}

}  // namespace
}  // namespace talvoro::platform
