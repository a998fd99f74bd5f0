// The fixture of the end-to-end tests: the built talvoro-devhub as the hub
// and as the chat backend, and the built talvoro-node registered against it
// and started, each a Program of the test (tests/support/program.h) in a
// directory of its own. The tests see only what a user sees: what the
// programs print and the hub's admin interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"
#include "tests/e2e/admin_stream.h"
#include "tests/support/program.h"
#include "tests/support/secrets.h"

namespace talvoro::e2e {

class HubNodeTest : public ::testing::Test {
 protected:
  // Generous: the machine is small and shared, a container's first start
  // may take a while, and under an emulator every program is slower.
  static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(120);
  static constexpr const char* kEmail = "owner@example.net";
  static constexpr const char* kPassword = "e2e-Pa55-word";
  static constexpr const char* kModel = "talvoro-demo";
  static inline const std::string kReply = "Tokens arrive one word at a time from the backend.";

  void SetUp() override {
    std::ofstream(dir_.path() / "password") << kPassword << "\n";
    talvoro::testing::RegisterSecret("owner password", kPassword);
  }

  void StartBackend(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"chat-backend", "--listen", "127.0.0.1:0", "--model", kModel,
                                     "--reply", kReply};
    args.insert(args.end(), extra.begin(), extra.end());
    backend_ = talvoro::testing::Program::Start(talvoro::testing::BuiltProgram("talvoro-devhub"),
                                                args, dir_.path(), "backend");
    backend_url_ = backend_->FirstLine(kWait);
    ASSERT_FALSE(backend_url_.empty()) << backend_->Err();
  }

  // The hub on port (0: any free one), keeping its registrations in a state
  // file, so that a restarted hub knows the node.
  void StartHub(int port = 0) {
    hub_ = talvoro::testing::Program::Start(
        talvoro::testing::BuiltProgram("talvoro-devhub"),
        {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--email", kEmail,
         "--password-file", (dir_.path() / "password").string(), "--state",
         (dir_.path() / "hub-state.json").string()},
        dir_.path(), "hub");
    const std::string url = hub_->FirstLine(kWait);
    ASSERT_FALSE(url.empty()) << hub_->Err();
    hub_url_ = url;
    hub_port_ = PortOf(url);
  }

  // talvoro-node register; returns the node id it printed.
  std::string Register(bool realtime) {
    std::vector<std::string> args = {"register", "--api", hub_url_, "--name", "e2e-node",
                                     "--config", config_path().string()};
    if (realtime) {
      for (const std::string& a :
           {std::string("--realtime"), std::string("--realtime-provider"),
            std::string("openai_compatible"), std::string("--realtime-base-url"),
            backend_url_ + "/v1"}) {
        args.push_back(a);
      }
    }
    register_ = talvoro::testing::Program::Start(
        talvoro::testing::BuiltProgram("talvoro-node"), args, dir_.path(), "register",
        {{"NODE_EMAIL", kEmail}, {"NODE_PASSWORD", kPassword}});
    EXPECT_EQ(register_->Wait(kWait), 0) << register_->Err();
    std::smatch m;
    const std::string out = register_->Out();
    if (!std::regex_search(out, m, std::regex("^registered node (\\S+) \u2014 config written to "))) {
      ADD_FAILURE() << "register printed: " << out << register_->Err();
      return "";
    }
    return m[1];
  }

  // talvoro-node start in the test's directory, with env (its search path
  // among it: the docker it is to find).
  void StartNode(const talvoro::testing::EnvChanges& env) {
    node_ = talvoro::testing::Program::Start(talvoro::testing::BuiltProgram("talvoro-node"),
                                             {"start", "--config", config_path().string()},
                                             dir_.path(), "node", env, dir_.path());
  }

  // The node as GET /admin/nodes lists it, once it is there.
  std::optional<nlohmann::json> WaitOnline(const std::string& id) {
    std::optional<nlohmann::json> found;
    talvoro::testing::Eventually(
        [&] {
          const devhub::testing::Reply r = devhub::testing::Get(hub_port_, "/admin/nodes");
          if (r.status != 200) return false;
          const nlohmann::json answer = nlohmann::json::parse(r.body);
          for (const nlohmann::json& n : answer.at("nodes")) {
            if (n.value("nodeId", "") == id) found = n;
          }
          return found.has_value() || !node_->Running();
        },
        kWait);
    return found;
  }

  bool NodeLogHas(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    return talvoro::testing::Eventually(
        [&] { return node_->Err().find(text) != std::string::npos; }, timeout);
  }

  std::unique_ptr<devhub::testing::LineStream> PushJob(const std::string& id,
                                                       const nlohmann::json& job) {
    auto s = devhub::testing::LineStream::Open(hub_port_, devhub::http::verb::post,
                                               "/admin/nodes/" + id + "/jobs", job.dump());
    EXPECT_EQ(s->status(), 200);
    return s;
  }

  std::unique_ptr<devhub::testing::LineStream> PushChat(const std::string& id) {
    const nlohmann::json chat = {
        {"model", kModel},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Hello?"}}})}};
    auto s = devhub::testing::LineStream::Open(hub_port_, devhub::http::verb::post,
                                               "/admin/nodes/" + id + "/chats", chat.dump());
    EXPECT_EQ(s->status(), 200);
    return s;
  }

  // One chat request through the node to the backend: the backend's answer
  // in more than one token, then done.
  void ExpectChatStreams(const std::string& node_id) {
    auto stream = PushChat(node_id);
    const std::vector<nlohmann::json> lines = ReadStream(*stream, kWait);
    const std::vector<std::string> types = MessageTypes(lines);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "realtime.chat.done");
    std::string text;
    for (const nlohmann::json& l : lines) {
      if (l.value("event", "") == "message" && Msg(l).value("type", "") == "realtime.chat.token") {
        text += Msg(l).value("text", "");
      }
    }
    EXPECT_EQ(text, kReply);
    EXPECT_GT(std::count(types.begin(), types.end(), "realtime.chat.token"), 1);
  }

  // The node key of the configuration register wrote, registered as a
  // secret; then neither it nor the owner's password may be in what any
  // program printed.
  void ExpectNoSecretPrinted() {
    std::ifstream config(config_path());
    std::string key;
    for (std::string line; std::getline(config, line);) {
      if (line.starts_with("    nodeKey: ")) key = line.substr(13);
    }
    ASSERT_FALSE(key.empty());
    talvoro::testing::RegisterSecret("node key", key);
    for (const talvoro::testing::Program* p :
         {node_.get(), hub_.get(), backend_.get(), register_.get()}) {
      if (p == nullptr) continue;
      const std::string printed = p->Err() + p->Out();
      EXPECT_EQ(printed.find(key), std::string::npos) << p->name();
      EXPECT_EQ(printed.find(kPassword), std::string::npos) << p->name();
    }
  }

  std::filesystem::path config_path() const { return dir_.path() / "talvoro-node.yaml"; }

  talvoro::testing::TempDir dir_;
  std::unique_ptr<talvoro::testing::Program> backend_, hub_, register_, node_;
  std::string backend_url_, hub_url_;
  int hub_port_ = 0;
};

}  // namespace talvoro::e2e
