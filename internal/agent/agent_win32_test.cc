// The agent's reading of a Windows machine: the capability report (docker
// found as docker.exe, the processors of the affinity mask) and the job ids
// that would name another place on a Windows file system.
#include <windows.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/capabilities.h"
#include "internal/agent/grid_job.h"
#include "internal/agent/node.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvoro::agent {
namespace {

// With its drive: the build root comes as a Unix path, which Windows takes
// as relative to the current drive, and the search path skips relative
// entries.
std::string FakeDockerDir() {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  return std::filesystem::absolute(std::string(bin != nullptr ? bin : ".") + "/tests/fake-docker")
      .string();
}

TEST(AgentWin32Test, CapabilityReport) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
  const int cores = std::popcount(static_cast<std::uint64_t>(process_mask));
  config::Config cfg;
  cfg.Node.Modes = std::vector<std::string>{"grid"};

  testing::TempDir empty;
  const struct {
    std::string path;
    bool docker;
  } cases[] = {
      // docker.exe, found through PATHEXT's ".EXE".
      {FakeDockerDir(), true},
      {empty.path().string(), false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.Set("PATH", c.path);
    env.Unset("PATHEXT");
    const json::Value want = {
        {"arch", "amd64"},       {"cpuCores", cores},
        {"dockerAvailable", c.docker}, {"loadedModels", json::Value::array()},
        {"modes", {"grid"}},     {"nvidiaAvailable", false},
        {"os", "windows"},
    };
    EXPECT_EQ(DetectCapabilities(cfg).dump(), want.dump()) << c.path;
  }
}

TEST(AgentWin32Test, JobIdsThatLeaveTheWorkingDirectory) {
  const struct {
    const char* id;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"C:evil", "invalid job id: begins with a drive prefix"},
      {"z:", "invalid job id: begins with a drive prefix"},
      {"a\\b", "invalid job id: contains a path separator"},
      {"..", "invalid job id: \"..\""},
      {"job-1", nullptr},
      {"a b'$;", nullptr},
      {"1:x", "invalid job id: contains a colon (a data stream of another name)"},
      // The system would rewrite these into the working directory itself,
      // another job's directory or a device.
      {"...", "invalid job id: ends with a dot or a blank, which Windows drops"},
      {" ", "invalid job id: ends with a dot or a blank, which Windows drops"},
      {"x.", "invalid job id: ends with a dot or a blank, which Windows drops"},
      {"CON", "invalid job id: names a Windows device"},
      {"aux.txt", "invalid job id: names a Windows device"},
      {"JOBNAM~1", "invalid job id: has the form of a short (8.3) name"},
      {"a|b", "invalid job id: contains one of the characters <>\"|?*"},
  };
  for (const auto& c : cases) {
    const auto refused = refuseJobID(c.id);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused) << c.id << ": " << *refused;
    } else {
      EXPECT_EQ(refused.value_or("taken"), c.refusal) << c.id;
    }
  }
}

TEST(AgentWin32Test, JobIdsOfOneDirectoryAreClaimedOnce) {
  // "x" and "X" are one directory here: while one runs, the other is
  // refused as a second assignment of the same id is.
  Node node;
  ASSERT_TRUE(node.ClaimJob("x"));
  EXPECT_FALSE(node.ClaimJob("X"));
  EXPECT_FALSE(node.ClaimJob("x"));
  EXPECT_TRUE(node.ClaimJob("y"));
  node.DropJob("x");
  EXPECT_TRUE(node.ClaimJob("X"));
}

}  // namespace
}  // namespace talvoro::agent
