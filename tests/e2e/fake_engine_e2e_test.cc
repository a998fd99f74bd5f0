// End to end with the fake engine: the built talvoro-node against the built
// talvoro-devhub (hub and chat backend), its grid job run by the fake
// `docker` of tests/support. No container engine is needed, so it runs in
// every Linux build: natively, and in a cross build (linux-arm64) with every
// program under the emulator (tests/support/emulator.h), where it is the
// proof that the program built for that machine registers, reports that
// machine, works and stops as it does here.
#include <algorithm>
#include <chrono>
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
#include "tests/support/program.h"
#include "tests/support/search_path.h"
#include "tests/support/secrets.h"

namespace talvoro::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using talvoro::testing::BuiltProgram;
using talvoro::testing::Eventually;
using talvoro::testing::Program;
using talvoro::testing::TempDir;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace admin = devhub::testing;

// Generous: under the emulator every program runs several times slower.
constexpr std::chrono::milliseconds kWait = 120s;
constexpr const char* kEmail = "owner@example.net";
constexpr const char* kPassword = "fake-engine-Pa55";
constexpr const char* kModel = "talvoro-demo";
const std::string kReply = "Every token of this answer crossed the node.";

int PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

json Msg(const json& line) { return line.value("message", json::object()); }

std::vector<json> ReadStream(admin::LineStream& stream) {
  std::vector<json> lines;
  while (std::optional<std::string> line = stream.Next(kWait)) lines.push_back(json::parse(*line));
  return lines;
}

std::vector<std::string> MessageTypes(const std::vector<json>& lines) {
  std::vector<std::string> types;
  for (const json& l : lines) {
    if (l.value("event", "") == "message") types.push_back(Msg(l).value("type", ""));
  }
  return types;
}

TEST(FakeEngineEndToEndTest, RegistersReportsItsMachineWorksAndStops) {
  TempDir dir;
  std::ofstream(dir.path() / "password") << kPassword << "\n";
  talvoro::testing::RegisterSecret("owner password", kPassword);

  auto backend = Program::Start(BuiltProgram("talvoro-devhub"),
                                {"chat-backend", "--listen", "127.0.0.1:0", "--model", kModel,
                                 "--reply", kReply, "--token-delay-ms", "10"},
                                dir.path(), "backend");
  const std::string backend_url = backend->FirstLine(kWait);
  ASSERT_FALSE(backend_url.empty()) << backend->Err();
  auto hub = Program::Start(BuiltProgram("talvoro-devhub"),
                            {"serve", "--listen", "127.0.0.1:0", "--email", kEmail,
                             "--password-file", (dir.path() / "password").string()},
                            dir.path(), "hub");
  const std::string hub_url = hub->FirstLine(kWait);
  ASSERT_FALSE(hub_url.empty()) << hub->Err();
  const int hub_port = PortOf(hub_url);

  // register, as an owner runs it.
  const fs::path config = dir.path() / "talvoro-node.yaml";
  auto reg = Program::Start(
      BuiltProgram("talvoro-node"),
      {"register", "--api", hub_url, "--name", "fake-engine-node", "--config", config.string(),
       "--realtime", "--realtime-provider", "openai_compatible", "--realtime-base-url",
       backend_url + "/v1"},
      dir.path(), "register", {{"NODE_EMAIL", kEmail}, {"NODE_PASSWORD", kPassword}});
  ASSERT_EQ(reg->Wait(kWait), 0) << reg->Err();
  std::smatch m;
  const std::string printed = reg->Out();
  ASSERT_TRUE(std::regex_search(printed, m, std::regex("^registered node (\\S+) \u2014 config written to ")))
      << printed << reg->Err();
  const std::string id = m[1];

  // start, with the fake docker as the only one on its search path.
  auto node = Program::Start(BuiltProgram("talvoro-node"), {"start", "--config", config.string()},
                             dir.path(), "node",
                             {{"PATH", talvoro::testing::FakeDockerSearchPath()},
                              {"FAKE_DOCKER_STATE", (dir.path() / "engine").string()}},
                             dir.path());

  // Online, with the capability report of the machine it was built for.
  std::optional<json> online;
  std::string listed;
  Eventually(
      [&] {
        const admin::Reply r = admin::Get(hub_port, "/admin/nodes");
        listed = std::to_string(r.status) + " " + r.body;
        if (r.status != 200) return false;
        const json answer = json::parse(r.body);
        for (const json& n : answer.at("nodes")) {
          if (n.value("nodeId", "") == id) online = n;
        }
        return online.has_value() || !node->Running();
      },
      kWait);
  ASSERT_TRUE(online) << id << " not in " << listed << "\n" << node->Err();
  const json& caps = (*online)["capabilities"];
  EXPECT_EQ(caps["os"], "linux");
  EXPECT_EQ(caps["arch"], TALVORO_EXPECTED_ARCH);
  EXPECT_EQ(caps["dockerAvailable"], true);
  EXPECT_EQ(caps["modes"], json::array({"grid", "realtime"}));
  EXPECT_TRUE(Eventually([&] { return node->Err().find("hello.ok \u2014 online") != std::string::npos; },
                         kWait))
      << node->Err();

  // A grid job through the fake engine.
  const json input = {{"text", "through the fake engine"}};
  auto job = admin::LineStream::Open(
      hub_port, devhub::http::verb::post, "/admin/nodes/" + id + "/jobs",
      json({{"id", "job-fake-engine"}, {"type", "echo.v1"}, {"inputJson", input}}).dump());
  ASSERT_EQ(job->status(), 200);
  const std::vector<json> job_lines = ReadStream(*job);
  EXPECT_EQ(MessageTypes(job_lines),
            (std::vector<std::string>{"job.accepted", "job.started", "job.completed"}));
  ASSERT_FALSE(job_lines.empty());
  EXPECT_EQ(Msg(job_lines.back()).value("outputJson", json()).value("echo", json()), input)
      << job_lines.back();

  // A chat relayed token by token.
  const json chat = {{"model", kModel},
                     {"messages", json::array({{{"role", "user"}, {"content", "Hello?"}}})}};
  auto answer = admin::LineStream::Open(hub_port, devhub::http::verb::post,
                                        "/admin/nodes/" + id + "/chats", chat.dump());
  ASSERT_EQ(answer->status(), 200);
  const std::vector<json> chat_lines = ReadStream(*answer);
  const std::vector<std::string> types = MessageTypes(chat_lines);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "realtime.chat.done");
  std::string text;
  for (const json& l : chat_lines) {
    if (Msg(l).value("type", "") == "realtime.chat.token") text += Msg(l).value("text", "");
  }
  EXPECT_EQ(text, kReply);
  EXPECT_GT(std::count(types.begin(), types.end(), "realtime.chat.token"), 1);

  // The orderly stop of an idle node.
  node->Signal(SIGTERM);
  const std::optional<int> status = node->Wait(kWait);
  ASSERT_TRUE(status) << node->Err();
  EXPECT_EQ(*status, 0) << node->Err();
  const auto log = talvoro::testing::LogMessages(node->Err());
  ASSERT_GE(log.size(), 2u) << node->Err();
  EXPECT_EQ(log[log.size() - 2],
            "stopping on SIGTERM: taking no new work, waiting up to 30s for 0 jobs and 0 chats")
      << node->Err();
  EXPECT_EQ(log.back(), "stopped") << node->Err();

  // Nothing secret in what the programs printed.
  std::string key;
  std::ifstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("    nodeKey: ")) key = line.substr(13);
  }
  ASSERT_FALSE(key.empty());
  talvoro::testing::RegisterSecret("node key", key);
  for (const Program* p : {node.get(), hub.get(), backend.get(), reg.get()}) {
    EXPECT_THAT(p->Err() + p->Out(), Not(HasSubstr(key))) << p->name();
    EXPECT_THAT(p->Err() + p->Out(), Not(HasSubstr(kPassword))) << p->name();
  }
}

}  // namespace
}  // namespace talvoro::e2e
