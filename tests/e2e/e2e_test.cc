// End to end: the built talvoro-node against the built talvoro-devhub (hub
// and chat backend; tests/e2e/hub_node_fixture.h), with grid jobs run by the
// real engine (Podman behind the docker shim of scripts/podman). The tests
// see only what a user sees: what the programs print, the hub's admin
// interface, and the engine.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"
#include "tests/e2e/hub_node_fixture.h"
#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "tests/support/program.h"
#include "tests/support/secrets.h"
#include "tests/support/scoped_env.h"

namespace talvoro::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using talvoro::testing::Eventually;
using talvoro::testing::ReadAll;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace admin = devhub::testing;

constexpr const char* kImage = "talvoro/echo-worker:0.1.0";

const std::string kPodmanDir = std::string(TALVORO_SOURCE_DIR) + "/scripts/podman";

class EndToEndTest : public HubNodeTest {
 protected:
  void SetUp() override {
    HubNodeTest::SetUp();
    // The node finds `docker` (the shim, so Podman) first on its PATH; the
    // children inherit this environment.
    const char* path = std::getenv("PATH");
    env_.Set("PATH", kPodmanDir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
    env_.Set("CONTAINERS_CONF", kPodmanDir + "/containers.conf");
  }

  void TearDown() override {
    // The node first, so that it starts nothing more; then the containers
    // of jobs it may have left running (a failed test), hub and backend.
    node_.reset();
    if (engine_) {
      const platform::ProcessResult stop = platform::RunProcess(
          platform::Command{"sh",
                            {std::string(TALVORO_SOURCE_DIR) + "/packaging/stop-jobs.sh",
                             (dir_.path() / "talvoro-work").string()},
                            false},
          platform::DeadlineAfter(120));
      EXPECT_TRUE(stop.status) << stop.stderr_output;
    }
    hub_.reset();
    backend_.reset();
  }

  // The engine is needed by tests with grid jobs; they skip only when
  // Podman cannot start at all.
  void RequireEngine() {
    if (!platform::LookPath("podman")) GTEST_SKIP() << "podman is not installed";
    const platform::ProcessResult info = platform::RunProcess(
        platform::Command{"docker", {"info"}, true}, platform::DeadlineAfter(120));
    if (!info.status) {
      GTEST_SKIP() << "podman cannot start here: " << info.status.error().message() << ": "
                   << info.stderr_output;
    }
    const platform::ProcessResult image = platform::RunProcess(
        platform::Command{"docker", {"image", "exists", kImage}, true},
        platform::DeadlineAfter(120));
    engine_ = true;
    ASSERT_TRUE(image.status) << kImage << " is missing; the echo_worker_image fixture builds it";
  }

  void StartNode() {
    // The shim runs the machine's podman: the node gets the machine's search
    // path behind it (SetUp's).
    HubNodeTest::StartNode({{"PATH", std::getenv("PATH")}});
  }

  // One echo job through the engine, from the push to job.completed.
  void ExpectJobRuns(const std::string& node_id, const std::string& job_id) {
    const json input = {{"text", "through " + job_id}};
    auto stream = PushJob(node_id, {{"id", job_id}, {"type", "echo.v1"}, {"inputJson", input}});
    const std::vector<json> lines = ReadStream(*stream, kWait);
    EXPECT_EQ(MessageTypes(lines),
              (std::vector<std::string>{"job.accepted", "job.started", "job.completed"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Msg(lines.back()).value("outputJson", json()), json({{"echo", input}}))
        << lines.back();
    EXPECT_TRUE(NodeLogHas("job " + job_id + " completed"));
  }

  testing::ScopedEnv env_;
  bool engine_ = false;
};

TEST_F(EndToEndTest, ServesJobsAndChatsAndComesBackAfterTheHubRestarts) {
  RequireEngine();
  if (IsSkipped() || HasFatalFailure()) return;
  StartBackend({"--token-delay-ms", "20"});
  StartHub();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = Register(true);
  ASSERT_FALSE(id.empty());
  StartNode();

  // Greeting accepted, with what the node offers.
  const std::optional<json> online = WaitOnline(id);
  ASSERT_TRUE(online) << node_->Err();
  EXPECT_EQ((*online)["agentVersion"], "0.1.0");
  const json& caps = (*online)["capabilities"];
  EXPECT_EQ(caps["modes"], json::array({"grid", "realtime"}));
  EXPECT_EQ(caps["loadedModels"], json::array({kModel}));
  EXPECT_EQ(caps["dockerAvailable"], true);
  EXPECT_TRUE(NodeLogHas("connected as node " + id));
  EXPECT_TRUE(NodeLogHas("hello.ok \u2014 online"));

  ExpectJobRuns(id, "job-first");
  ExpectChatStreams(id);

  // The hub goes away and comes back on the same address with the same
  // registrations; the node dials again 5 seconds after losing it.
  const auto stopped = std::chrono::steady_clock::now();
  hub_->Signal(SIGTERM);
  ASSERT_EQ(hub_->Wait(), 0) << hub_->Err();
  EXPECT_TRUE(NodeLogHas(" \u2014 reconnecting in 5s"));
  StartHub(hub_port_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitOnline(id)) << node_->Err();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 4500ms);
  EXPECT_THAT(node_->Err(), ::testing::ContainsRegex("agent stopped: .+ \u2014 reconnecting in 5s"));

  ExpectJobRuns(id, "job-second");
  ExpectChatStreams(id);
  EXPECT_TRUE(node_->Running());

  // Nothing secret in what the programs printed.
  ExpectNoSecretPrinted();
}

TEST_F(EndToEndTest, NodeWithAWrongKeyIsRejectedAndKeepsRetrying) {
  StartHub();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = Register(false);
  ASSERT_FALSE(id.empty());

  // The same node id with a key the hub never issued.
  std::string config = ReadAll(config_path());
  const std::regex key_line("(\n    nodeKey: )[^\n]*\n");
  ASSERT_TRUE(std::regex_search(config, key_line));
  config = std::regex_replace(config, key_line, "$1not-the-issued-key\n");
  std::ofstream(config_path(), std::ios::trunc) << config;

  auto events = admin::LineStream::Open(hub_port_, devhub::http::verb::get, "/admin/events?node=" + id);
  ASSERT_EQ(events->status(), 200);
  ASSERT_TRUE(events->Next(kWait));  // "following"
  StartNode();

  // Two refusals, the second after the node's pause: it keeps trying.
  std::vector<std::chrono::steady_clock::time_point> refusals;
  while (refusals.size() < 2) {
    const std::optional<std::string> line = events->Next(kWait);
    ASSERT_TRUE(line) << node_->Err();
    const json event = json::parse(*line);
    ASSERT_EQ(event["event"], "rejected") << event;
    EXPECT_EQ(event["nodeId"], id);
    EXPECT_EQ(event["reason"], "unknown node or wrong key");
    refusals.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_GE(refusals[1] - refusals[0], 4500ms);
  const std::string stopped =
      "agent stopped: hello rejected: unknown node or wrong key \u2014 reconnecting in 5s";
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = node_->Err();
        std::size_t count = 0;
        for (std::size_t at = log.find(stopped); at != std::string::npos;
             at = log.find(stopped, at + 1)) {
          ++count;
        }
        return count >= 2;
      },
      kWait))
      << node_->Err();
  EXPECT_TRUE(node_->Running());
  EXPECT_THAT(admin::Get(hub_port_, "/admin/nodes").body, Not(HasSubstr(id)));
}

TEST_F(EndToEndTest, JobAndChatAtOnceOnOneConnection) {
  RequireEngine();
  if (IsSkipped() || HasFatalFailure()) return;
  StartBackend({"--token-delay-ms", "50"});
  StartHub();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = Register(true);
  ASSERT_FALSE(id.empty());
  StartNode();
  ASSERT_TRUE(WaitOnline(id)) << node_->Err();

  auto events = admin::LineStream::Open(hub_port_, devhub::http::verb::get, "/admin/events?node=" + id);
  ASSERT_EQ(events->status(), 200);
  ASSERT_TRUE(events->Next(kWait));  // "following"

  // A job that keeps its container busy, and a chat while it runs.
  const json input = {{"text", "slow"}, {"sleepSeconds", 15}};
  auto job = PushJob(id, {{"id", "job-slow"}, {"type", "echo.v1"}, {"inputJson", input}});
  for (;;) {
    const std::optional<std::string> line = job->Next(kWait);
    ASSERT_TRUE(line) << node_->Err();
    if (line->find("\"type\":\"job.started\"") != std::string::npos) break;
  }
  ExpectChatStreams(id);

  const std::vector<json> job_lines = ReadStream(*job, kWait);
  ASSERT_FALSE(job_lines.empty());
  EXPECT_EQ(Msg(job_lines.back()).value("type", ""), "job.completed") << job_lines.back();
  EXPECT_EQ(Msg(job_lines.back()).value("outputJson", json()), json({{"echo", input}}));

  // On the one connection, in the order they came: the chat's whole answer
  // between the job's start and its end.
  std::vector<std::string> order;
  for (;;) {
    const std::optional<std::string> line = events->Next(kWait);
    ASSERT_TRUE(line);
    const json event = json::parse(*line);
    const std::string kind = event.value("event", "");
    if (kind != "message") {
      order.push_back(kind);
      continue;
    }
    const std::string type = Msg(event).value("type", "");
    if (type != "realtime.chat.token") order.push_back(type);
    if (type == "job.completed") break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sent", "job.accepted", "job.started", "sent",
                                             "realtime.chat.done", "job.completed"}));
}

}  // namespace
}  // namespace talvoro::e2e
