// Grid jobs run for real: a node agent connected to the API server stand-in
// runs `docker`, which is Podman behind the project's shim
// (scripts/podman/bin/docker, with scripts/podman/containers.conf), and the
// echo worker image that the ctest fixture builds first.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/support/agent_test_util.h"
#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "tests/support/api_server_double.h"
#include "tests/support/proc_counts.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using td::Eventually;

constexpr const char* kImage = "talvoro/echo-worker:0.1.0";

const std::string kPodmanDir = std::string(TALVORO_SOURCE_DIR) + "/scripts/podman";

// `docker` (the shim, so Podman) with args; its standard output.
platform::ProcessResult Docker(std::vector<std::string> args) {
  return platform::RunProcess(platform::Command{"docker", std::move(args), true},
                              platform::DeadlineAfter(120));
}

class GridEngineTest : public testutil::JobAgentTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    env_.Set("PATH", kPodmanDir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
    env_.Set("CONTAINERS_CONF", kPodmanDir + "/containers.conf");

    // The only reason to skip: no Podman that can run at all.
    if (!platform::LookPath("podman")) GTEST_SKIP() << "podman is not installed";
    auto info = Docker({"info"});
    if (!info.status) {
      GTEST_SKIP() << "podman cannot start here: " << info.status.error().message() << ": "
                   << info.stderr_output;
    }
    auto image = Docker({"image", "exists", kImage});
    ASSERT_TRUE(image.status) << kImage << " is missing; the echo_worker_image fixture builds it "
                              << "(scripts/podman/build-echo-worker-image.sh)";
    StartServer("node-engine", 4);
  }

  static std::vector<std::string> Types(const std::vector<json::Value>& msgs) {
    std::vector<std::string> t;
    for (const auto& m : msgs) t.push_back(m["type"]);
    return t;
  }

  // The containers of the engine that mount dir, whatever their state.
  static std::string ContainersOf(const std::string& dir) {
    auto ps = Docker({"ps", "--quiet", "--all", "--filter", "volume=" + dir});
    EXPECT_TRUE(ps.status) << ps.stderr_output;
    return ps.stdout_output;
  }
};

// Success, a worker failure and a worker without output, side by side.
TEST_F(GridEngineTest, JobsRunInContainers) {
  Connect();
  Assign("ok", {{"hello", "world"}, {"n", 1.5}});
  Assign("fails", {{"exitStatus", 3}, {"stderr", "worker: bad input\n"}});
  Assign("silent", {{"noOutput", true}});

  auto ok = FinalMessages("ok");
  EXPECT_EQ(Types(ok), (std::vector<std::string>{"job.accepted", "job.started", "job.completed"}));
  EXPECT_EQ(ok.back()["outputJson"], json::Value::parse(R"({"echo":{"hello":"world","n":1.5}})"));

  // Podman hands on the worker's status, and its standard error reaches the
  // server unaltered.
  auto fails = FinalMessages("fails");
  EXPECT_EQ(Types(fails), (std::vector<std::string>{"job.accepted", "job.started", "job.failed"}));
  EXPECT_EQ(fails.back()["errorMessage"], "exit status 3: worker: bad input\n");

  auto silent = FinalMessages("silent");
  EXPECT_EQ(Types(silent), (std::vector<std::string>{"job.accepted", "job.started", "job.failed"}));
  EXPECT_EQ(silent.back()["errorMessage"],
            "no output: open " + Dir("silent") + "/output.json: No such file or directory");

  EXPECT_TRUE(Eventually([&] { return fs::is_empty(work_); })) << "job directories left behind";
  // --rm: the engine keeps none of the containers.
  for (const char* id : {"ok", "fails", "silent"}) EXPECT_EQ(ContainersOf(Dir(id)), "") << id;
  const auto lines = log_.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "job ok completed"), 1);
}

// A worker that outlasts the deadline: the docker client is killed, and the
// container, which the engine would otherwise keep running, is removed too.
TEST_F(GridEngineTest, DeadlineLeavesNoContainerBehind) {
  cfg_->Node.Limits.MaxJobSeconds = 15;
  Connect();
  const auto start = std::chrono::steady_clock::now();
  Assign("hangs", {{"stderr", "worker: started\n"}, {"sleepSeconds", 3600}});
  auto msgs = FinalMessages("hangs");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Types(msgs), (std::vector<std::string>{"job.accepted", "job.started", "job.failed"}));
  // What the worker wrote from inside its container shows that it ran.
  EXPECT_EQ(msgs.back()["errorMessage"], "exit status 1: worker: started\n");
  EXPECT_GE(took, seconds(15));

  ASSERT_TRUE(Eventually([&] { return !fs::exists(Dir("hangs")); }));
  // The container was removed before the job directory.
  const std::string left = ContainersOf(Dir("hangs"));
  EXPECT_EQ(left, "");
  EXPECT_LT(took, seconds(120));
  if (!left.empty()) {
    // Do not leave a failed run's container running for an hour.
    (void)Docker({"rm", "--force", "--time", "0", left.substr(0, left.find('\n'))});
  }
  ExpectNothingLeft();
}

// The docker client killed from outside while its container runs (an
// operator's kill, the OOM killer): the engine would keep the container
// running for as long as the worker goes on; the job fails with the signal
// and takes its container along.
TEST_F(GridEngineTest, KilledClientLeavesNoContainerRunning) {
  Connect();
  Assign("orphan", {{"stderr", "worker: started\n"}, {"sleepSeconds", 3600}});
  // Running: the container is up, seen through the engine by its bind mount.
  ASSERT_TRUE(Eventually([&] {
    auto ps = Docker({"ps", "--quiet", "--filter", "volume=" + Dir("orphan"), "--filter",
                      "status=running"});
    return ps.status && !ps.stdout_output.empty();
  }));
  const auto client = td::ChildrenOf(0, Dir("orphan") + ":/job");
  ASSERT_EQ(client.size(), 1u);
  ASSERT_EQ(::kill(client[0], SIGKILL), 0);

  const auto msgs = FinalMessages("orphan");
  EXPECT_EQ(Types(msgs), (std::vector<std::string>{"job.accepted", "job.started", "job.failed"}));
  const std::string error = msgs.empty() ? "" : msgs.back().value("errorMessage", "");
  EXPECT_EQ(error.rfind("signal: Killed: ", 0), 0u) << error;
  // The container went before the job directory.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Dir("orphan")); }));
  const std::string left = ContainersOf(Dir("orphan"));
  EXPECT_EQ(left, "");
  if (!left.empty()) (void)Docker({"rm", "--force", "--time", "0", left.substr(0, left.find('\n'))});
  ExpectNothingLeft();
}

// A worker that floods its standard error, and one that meets a full disk
// writing its output: both failures reach the server in the worker's own
// words (the flood cut to what is kept), and nothing is left behind.
TEST_F(GridEngineTest, WorkerFloodsStandardErrorOrMeetsAFullDisk) {
  Connect();
  // Many times what is kept of standard error, through the engine.
  Assign("loud", {{"stderr", std::string(3 * platform::kMaxCapturedBytes, 'e')}, {"exitStatus", 4}});
  const auto loud = FinalMessages("loud");
  EXPECT_EQ(Types(loud), (std::vector<std::string>{"job.accepted", "job.started", "job.failed"}));
  if (!loud.empty()) {
    const std::string want = "exit status 4: " + std::string(platform::kMaxCapturedBytes, 'e') +
                             "\n[" + std::to_string(2 * platform::kMaxCapturedBytes) +
                             " more bytes of standard error not kept]\n";
    EXPECT_TRUE(loud.back()["errorMessage"] == want) << loud.back()["errorMessage"].size();
  }
  EXPECT_EQ(ContainersOf(Dir("loud")), "");
  ExpectNothingLeft();

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the full disk";
  // Room for the input of the job, not for its echo as output.
  if (::mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{work_.string()};
  Assign("full", {{"blob", std::string(80 * 1024, 'x')}});
  const auto full = FinalMessages("full");
  EXPECT_EQ(Types(full), (std::vector<std::string>{"job.accepted", "job.started", "job.failed"}));
  if (!full.empty()) {
    EXPECT_EQ(full.back()["errorMessage"], "exit status 1: echo-worker: cannot write /job/output.json\n");
  }
  EXPECT_EQ(ContainersOf(Dir("full")), "");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace talvoro::agent
