// The built `talvoro-node start` stopped as a service manager or a console
// stops it (SIGTERM, SIGINT), with grid jobs running for real: `docker` is
// Podman behind the project's shim, the worker the echo worker image that
// the ctest fixture builds. Also the service manager's notifications, read
// from a NOTIFY_SOCKET of the test's own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "tests/support/api_server_double.h"
#include "tests/support/eventually.h"
#include "tests/support/node_messages.h"
#include "tests/support/notify_socket.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
namespace platform = talvoro::platform;
using talvoro::testing::EnvChanges;
using talvoro::testing::Eventually;
using talvoro::testing::NotifySocket;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWait{120000};
constexpr const char* kImage = "talvoro/echo-worker:0.1.0";
const std::string kPodmanDir = std::string(TALVORO_SOURCE_DIR) + "/scripts/podman";

platform::ProcessResult Docker(std::vector<std::string> args) {
  return platform::RunProcess(platform::Command{"docker", std::move(args), true},
                              platform::DeadlineAfter(120));
}

class StopTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    path_ = kPodmanDir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    // This process runs `docker` too, to look at the engine.
    ::setenv("PATH", path_.c_str(), 1);
    ::setenv("CONTAINERS_CONF", (kPodmanDir + "/containers.conf").c_str(), 1);
    if (!platform::LookPath("podman")) GTEST_SKIP() << "podman is not installed";
    auto info = Docker({"info"});
    if (!info.status) GTEST_SKIP() << "podman cannot start here: " << info.stderr_output;
    ASSERT_TRUE(Docker({"image", "exists", kImage}).status)
        << kImage << " is missing; the echo_worker_image fixture builds it";

    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    work_ = dir_.path() / "work";
  }

  // Starts the node with the extra flags and environment and waits for its
  // greeting.
  void Start(std::vector<std::string> flags = {}, EnvChanges env = {}, int slots = 4,
             size_t connection = 0) {
    const std::string config = dir_.Write(
        "talvoro-node.yaml", "node:\n    name: box\n    apiUrl: " + server_->HTTPBase() +
                                 "\n    nodeId: node-stop\n    nodeKey: key\n"
                                 "    modes: [grid]\n    maxConcurrentJobs: " +
                                 std::to_string(slots) + "\n    workingDir: " + work_.string() +
                                 "\n");
    std::vector<std::string> args = {"start", "--config", config};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace_back("PATH", path_);
    env.emplace_back("CONTAINERS_CONF", kPodmanDir + "/containers.conf");
    node_ = std::make_unique<Running>(args, std::nullopt, env);
    ASSERT_TRUE(node_->started());
    peer_ = server_->WaitForPeer(connection, kWait);
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(peer_->WaitForMessages(1, kWait));
    peer_->SendText(R"({"type":"hello.ok"})");
  }

  void Assign(const std::string& id, double sleep_seconds) {
    peer_->SendText(td::EchoJobAssign(id, {{"sleepSeconds", sleep_seconds}}));
  }

  // The first message of type about id (jobId or requestId), or null when
  // none arrived in time.
  Json WaitFor(const std::string& type, const std::string& id, milliseconds timeout = kWait) {
    return td::WaitForMessage(*peer_, type, id, timeout);
  }

  // The channel was closed with "going away", after every message.
  void ExpectGoingAway() {
    auto close = peer_->WaitForFrame(td::kOpClose, kWait);
    ASSERT_TRUE(close) << "no close frame";
    EXPECT_EQ(close->CloseCode(), 1001);
  }

  std::string Containers(const std::string& id) {
    auto ps = Docker({"ps", "--quiet", "--all", "--filter", "volume=" + (work_ / id).string()});
    EXPECT_TRUE(ps.status) << ps.stderr_output;
    return ps.stdout_output;
  }

  TempDir dir_;
  fs::path work_;
  std::string path_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<Running> node_;
  std::shared_ptr<td::Peer> peer_;
};

// A stop lets the running job finish and refuses what comes meanwhile: a new
// assignment, a job that was still waiting for a slot, a chat request.
TEST_F(StopTest, RunningJobFinishesNewWorkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({}, {}, /*slots=*/1));
  Assign("long", 6);
  Assign("queued", 0);
  ASSERT_FALSE(WaitFor("job.started", "long").is_null());

  node_->Signal(SIGTERM);
  ASSERT_TRUE(node_->WaitForOutput(
      "stopping on SIGTERM: taking no new work, waiting up to 30s for 2 jobs and 0 chats"));
  EXPECT_EQ(WaitFor("job.failed", "queued", milliseconds(10000))["errorMessage"],
            "node is stopping");
  Assign("late", 0);
  peer_->SendText(R"({"type":"realtime.chat.request","requestId":"r1","messages":[]})");
  EXPECT_EQ(WaitFor("job.failed", "late", milliseconds(10000))["errorMessage"],
            "node is stopping");
  EXPECT_EQ(WaitFor("realtime.chat.error", "r1", milliseconds(10000))["message"],
            "node is stopping");

  const Json done = WaitFor("job.completed", "long");
  ASSERT_FALSE(done.is_null()) << node_->Output();
  EXPECT_EQ(done["outputJson"]["echo"]["sleepSeconds"], 6);
  ExpectGoingAway();
  EXPECT_EQ(node_->Wait(kWait), 0) << node_->Output();
  EXPECT_TRUE(WaitFor("job.started", "queued", milliseconds(0)).is_null());
  EXPECT_TRUE(WaitFor("job.accepted", "late", milliseconds(0)).is_null());
  EXPECT_NE(node_->Output().find("stopped\n"), std::string::npos);
}

// When the grace period runs out, or a second signal cuts it short, the job
// ends as at a deadline: its container is gone, its end reported.
TEST_F(StopTest, GraceOverOrSecondSignalEndsTheJob) {
  const struct {
    const char* what;
    std::vector<std::string> flags;
    bool second_signal;
  } cases[] = {
      {"grace over", {"--stop-timeout", "1s"}, false},
      {"second signal", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Start(c.flags));
    Assign("slow", 120);
    ASSERT_FALSE(WaitFor("job.started", "slow").is_null());
    // The container runs before the stop begins.
    ASSERT_TRUE(Eventually([&] { return !Containers("slow").empty(); }));

    const auto stop_at = Clock::now();
    node_->Signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(node_->WaitForOutput("stopping on SIGTERM"));
      node_->Signal(SIGINT);
    }
    const Json failed = WaitFor("job.failed", "slow");
    ASSERT_FALSE(failed.is_null()) << node_->Output();
    EXPECT_EQ(failed["errorMessage"], "node stopped before the job finished");
    EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(25)) << "the stop waited the grace out";
    ExpectGoingAway();
    EXPECT_EQ(node_->Wait(kWait), 0) << node_->Output();
    EXPECT_EQ(Containers("slow"), "");
    EXPECT_NE(node_->Output().find(c.second_signal
                                       ? "stopping on a second signal (SIGINT): ending running work now"
                                       : "stop timeout reached: ending running work"),
              std::string::npos)
        << node_->Output();
    node_.reset();
    peer_.reset();
  }
}

// A container started by hand that mounts source at destination and runs
// for two minutes; removed with the test.
class OtherContainer {
 public:
  OtherContainer(const fs::path& source, const std::string& destination) {
    fs::create_directories(source);
    std::ofstream(source / "input.json") << R"({"sleepSeconds":120})";
    auto run = Docker({"run", "-d", "-v", source.string() + ":" + destination, kImage, "--input",
                       destination + "/input.json", "--output", destination + "/output.json"});
    EXPECT_TRUE(run.status) << run.stderr_output;
    id_ = run.stdout_output.substr(0, run.stdout_output.find_first_of(" \n"));
  }
  ~OtherContainer() {
    if (!id_.empty()) (void)Docker({"rm", "--force", "--time", "0", id_});
  }
  bool Running() const {
    auto st = Docker({"inspect", "--format", "{{.State.Running}}", id_});
    return st.status && st.stdout_output.rfind("true", 0) == 0;
  }

 private:
  std::string id_;
};

// A node killed while its job's container runs leaves the container behind;
// started again, it removes that container before it first greets the
// server, and leaves alone containers that mount anything else.
TEST_F(StopTest, RestartAfterKillRemovesLeftContainers) {
  OtherContainer other_destination(work_ / "other", "/data");
  OtherContainer other_source(dir_.path() / "elsewhere" / "job", "/job");
  ASSERT_TRUE(Eventually([&] { return other_destination.Running() && other_source.Running(); }));

  ASSERT_NO_FATAL_FAILURE(Start());
  Assign("crash", 120);
  ASSERT_FALSE(WaitFor("job.started", "crash").is_null());
  ASSERT_TRUE(Eventually([&] { return !Containers("crash").empty(); }));
  node_->Signal(SIGKILL);
  ASSERT_EQ(node_->Wait(kWait), 128 + SIGKILL);
  ASSERT_NE(Containers("crash"), "") << "the engine kept no container to sweep";
  node_.reset();

  ASSERT_NO_FATAL_FAILURE(Start({}, {}, 4, /*connection=*/1));
  EXPECT_EQ(Containers("crash"), "") << "still there at the greeting";
  EXPECT_NE(node_->Output().find("left by an earlier run (job directory " +
                                 (work_ / "crash").string() + ")"),
            std::string::npos)
      << node_->Output();
  EXPECT_TRUE(other_destination.Running());
  EXPECT_TRUE(other_source.Running());
  // The job directory stays as it was.
  EXPECT_TRUE(fs::exists(work_ / "crash" / "input.json"));
}

// Under a service manager: ready once started (before any connection is
// needed), watchdog pings while it runs, STOPPING with a status at the stop.
TEST_F(StopTest, ServiceManagerNotifications) {
  NotifySocket sock(dir_.path() / "notify");
  ASSERT_TRUE(sock.ok());
  ASSERT_NO_FATAL_FAILURE(Start({"--stop-timeout", "5s"},
                                {{"NOTIFY_SOCKET", sock.path()}, {"WATCHDOG_USEC", "300000"}}));
  EXPECT_TRUE(sock.WaitFor("READY=1", kWait));
  EXPECT_TRUE(sock.WaitFor("WATCHDOG=1", kWait));
  node_->Signal(SIGTERM);
  EXPECT_TRUE(sock.WaitFor("STOPPING=1\nSTATUS=Stopping: waiting up to 5s for running work", kWait));
  EXPECT_EQ(node_->Wait(kWait), 0) << node_->Output();
  ExpectGoingAway();
}

// Without NOTIFY_SOCKET nothing is sent and nothing changes: the stop of an
// idle node is at once.
TEST_F(StopTest, IdleNodeStopsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  node_->Signal(SIGINT);
  EXPECT_EQ(node_->Wait(milliseconds(10000)), 0) << node_->Output();
  ExpectGoingAway();
  EXPECT_NE(node_->Output().find(
                "stopping on SIGINT: taking no new work, waiting up to 30s for 0 jobs and 0 chats"),
            std::string::npos)
      << node_->Output();
}

}  // namespace
