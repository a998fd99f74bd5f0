// End to end with the fake engine: the built talvoro-node against the built
// talvoro-devhub (tests/e2e/hub_node_fixture.h), its grid job run by the
// fake `docker` of tests/support. No container engine is needed, so it runs
// in every Linux build: natively, and in a cross build (linux-arm64) with
// every program under the emulator (tests/support/emulator.h), where it
// shows that the program built for that machine registers, reports that
// machine, works and stops as it does here.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/hub_node_fixture.h"
#include "tests/support/search_path.h"

namespace talvoro::e2e {
namespace {

using nlohmann::json;

using FakeEngineEndToEndTest = HubNodeTest;

TEST_F(FakeEngineEndToEndTest, RegistersReportsItsMachineWorksAndStops) {
  StartBackend({"--token-delay-ms", "10"});
  StartHub();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = Register(true);
  ASSERT_FALSE(id.empty());
  // The fake docker the only one on the node's search path.
  StartNode({{"PATH", talvoro::testing::FakeDockerSearchPath()},
             {"FAKE_DOCKER_STATE", (dir_.path() / "engine").string()}});

  // Online, with the capability report of the machine it was built for.
  const std::optional<json> online = WaitOnline(id);
  ASSERT_TRUE(online) << node_->Err();
  const json& caps = (*online)["capabilities"];
  EXPECT_EQ(caps["os"], "linux");
  EXPECT_EQ(caps["arch"], TALVORO_EXPECTED_ARCH);
  EXPECT_EQ(caps["dockerAvailable"], true);
  EXPECT_EQ(caps["modes"], json::array({"grid", "realtime"}));
  EXPECT_TRUE(NodeLogHas("hello.ok \u2014 online")) << node_->Err();

  // A grid job through the fake engine, which echoes the input.
  const json input = {{"text", "through the fake engine"}};
  auto job = PushJob(id, {{"id", "job-fake-engine"}, {"type", "echo.v1"}, {"inputJson", input}});
  const std::vector<json> lines = ReadStream(*job, kWait);
  EXPECT_EQ(MessageTypes(lines),
            (std::vector<std::string>{"job.accepted", "job.started", "job.completed"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Msg(lines.back()).value("outputJson", json()).value("echo", json()), input)
      << lines.back();

  // A chat relayed token by token.
  ExpectChatStreams(id);

  // The orderly stop of an idle node.
  node_->Signal(SIGTERM);
  const std::optional<int> status = node_->Wait(kWait);
  ASSERT_TRUE(status) << node_->Err();
  EXPECT_EQ(*status, 0) << node_->Err();
  const auto log = talvoro::testing::LogMessages(node_->Err());
  ASSERT_GE(log.size(), 2u) << node_->Err();
  EXPECT_EQ(log[log.size() - 2],
            "stopping on SIGTERM: taking no new work, waiting up to 30s for 0 jobs and 0 chats")
      << node_->Err();
  EXPECT_EQ(log.back(), "stopped") << node_->Err();

  ExpectNoSecretPrinted();
}

}  // namespace
}  // namespace talvoro::e2e
