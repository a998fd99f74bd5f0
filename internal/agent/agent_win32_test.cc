// The agent's reading of a Windows machine: the capability report (docker
// found as docker.exe, the processors of the affinity mask) and the job ids
// that would name another place on a Windows file system.
#include <windows.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/capabilities.h"
#include "internal/agent/containers.h"
#include "internal/agent/grid_job.h"
#include "internal/agent/node.h"
#include "internal/agent/sweep.h"
#include "internal/json/json.h"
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

// Docker Desktop reports a job directory C:\...\job-1 as its virtual
// machine sees it (/run/desktop/mnt/host/c/.../job-1, or /host_mnt/c/... from
// older versions), and so does the fake docker.exe when told to. A container
// whose docker.exe was ended at the deadline keeps running there; the job's
// clean-up finds and removes it, and so does the start-up sweep of a later
// run.
TEST(AgentWin32Test, ContainersThatDockerDesktopReportsAreRemoved) {
  for (const char* desktop : {"current", "old"}) {
    SCOPED_TRACE(desktop);
    testing::TempDir tmp;
    const std::filesystem::path work = std::filesystem::absolute(tmp.path() / "work");
    const std::filesystem::path engine = tmp.path() / "engine";
    std::filesystem::create_directories(engine);
    testing::ScopedEnv env;
    env.Set("PATH", FakeDockerDir());
    env.Unset("PATHEXT");
    env.Set("FAKE_DOCKER_STATE", engine.string());
    env.Set("FAKE_DOCKER_DESKTOP", desktop);

    // The container of job-1 left running, as docker.exe leaves it when it
    // is ended; the engine's record names Desktop's form of the directory.
    const auto leave = [&] {
      const std::filesystem::path dir = work / "job-1";
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "input.json") << R"({"psFinds":"c0ffee01","sleepSeconds":60})";
      const auto run = platform::RunProcess(dockerRunCommand(dir.string(), "talvoro/echo-worker:0.1.0"),
                                            platform::DeadlineAfter(3));
      EXPECT_TRUE(run.killed_at_deadline);
      std::ifstream in(engine / "c0ffee01.json");
      std::stringstream text;
      text << in.rdbuf();
      const auto record = json::ParseValue(text.str());
      EXPECT_TRUE(record && record->is_object()) << text.str();
      if (!record || !record->is_object()) return dir.string();
      const std::string source = (*record)["Mounts"][0].value("Source", "");
      EXPECT_EQ(source.rfind(desktop == std::string("old") ? "/host_mnt/" : "/run/desktop/mnt/host/", 0),
                0u)
          << source;
      EXPECT_TRUE(sameHostPath(source, dir.string())) << source << " vs " << dir.string();
      return dir.string();
    };

    const std::string dir = leave();
    removeJobContainers(dir);
    EXPECT_FALSE(std::filesystem::exists(engine / "c0ffee01.json"))
        << "the job's clean-up did not remove its container";

    leave();
    sweepLeftContainers(work.string(), platform::DeadlineAfter(kSweepSeconds), {});
    EXPECT_FALSE(std::filesystem::exists(engine / "c0ffee01.json"))
        << "the start-up sweep did not remove the container";
  }
}

}  // namespace
}  // namespace talvoro::agent
