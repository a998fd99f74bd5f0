// The usage history of the built `talvoro-node start --status-listen`, for
// the API server double, the chat backend double and the fake docker: the
// totals after a restart of the node, and a working directory whose disk
// fills up (a small tmpfs), which costs the history and one log line and
// leaves the node serving.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/eventually.h"
#include "tests/support/http_double.h"
#include "tests/support/loopback_http.h"
#include "tests/support/node_messages.h"
#include "tests/support/program.h"
#include "tests/support/search_path.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace td = talvoro::testing;
namespace chat = talvoro::testing::chat;
using talvoro::testing::EnvChanges;
using talvoro::testing::Eventually;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kWait{30000};

// One HTTP/1.0 GET on loopback; the body, or nullopt without an answer 200.
std::optional<std::string> Get(uint16_t port, const std::string& target) {
  const td::LoopbackAnswer a =
      td::LoopbackRequest(port, "GET", target, {"Host: 127.0.0.1:" + std::to_string(port)});
  if (a.status != 200) return std::nullopt;
  return a.body;
}

class HistoryNodeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto backend = td::HttpDouble::Start([](const td::HttpRequest& request) {
      if (request.method == "GET") {
        td::HttpResponse models;
        models.body = R"({"data":[{"id":"m"}]})";
        return models;
      }
      return chat::Streamed({{milliseconds(0), chat::Event(chat::TokenChunk("Hel")) +
                                                   chat::Event(chat::TokenChunk("lo")) +
                                                   chat::Event("[DONE]")}});
    });
    ASSERT_TRUE(backend) << backend.error().message();
    backend_ = std::move(*backend);
  }

  // Starts the node (working directory work) and waits for its greeting on
  // the index-th connection, which it answers with hello.ok.
  void Start(const std::filesystem::path& work, size_t index) {
    const std::string config = dir_.Write(
        "talvoro-node.yaml",
        "node:\n    name: box\n    apiUrl: " + server_->HTTPBase() +
            "\n    nodeId: node-h\n    nodeKey: key-h\n    modes: [grid, realtime]\n"
            "    workingDir: " + work.string() +
            "\nrealtime:\n    enabled: true\n    baseUrl: " + backend_->URL() +
            "\n    apiKey: \"\"\n    models: [m]\n");
    node_ = std::make_unique<Running>(
        std::vector<std::string>{"start", "--config", config, "--status-listen", "0"}, dir_.path(),
        EnvChanges{{"PATH", td::FakeDockerSearchPath()},
                   {"FAKE_DOCKER_STATE", (dir_.path() / "engine").string()}});
    ASSERT_TRUE(node_->started());
    const auto port = td::WaitForStatusPort(*node_);
    ASSERT_TRUE(port);
    port_ = *port;
    peer_ = server_->WaitForPeer(index, kWait);
    ASSERT_TRUE(peer_ && peer_->WaitForMessages(1, kWait)) << node_->Output();
    peer_->SendText(R"({"type":"hello.ok"})");
  }

  size_t Count(const std::string& type) const {
    size_t n = 0;
    for (const auto& m : peer_->Messages()) n += Json::parse(m.data, nullptr, false).value("type", "") == type;
    return n;
  }
  void Job(const std::string& id) {
    peer_->SendText(td::EchoJobAssign(id, Json::object()));
  }
  void Chat(const std::string& id) {
    peer_->SendText(Json({{"type", "realtime.chat.request"},
                          {"requestId", id},
                          {"model", "m"},
                          {"messages", Json::array()}})
                        .dump());
  }
  Json Usage() const {
    const auto body = Get(port_, "/usage.json");
    return body ? Json::parse(*body, nullptr, false) : Json();
  }
  int64_t SinceStart(const char* what) const {
    const Json u = Usage();
    return u.is_object() ? u["summary"]["sinceStart"].value(what, int64_t{-1}) : -1;
  }

  TempDir dir_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<td::HttpDouble> backend_;
  std::unique_ptr<Running> node_;
  std::shared_ptr<td::Peer> peer_;
  uint16_t port_ = 0;
};

TEST_F(HistoryNodeTest, TotalsSurviveARestart) {
  const auto work = dir_.path() / "work";
  ASSERT_NO_FATAL_FAILURE(Start(work, 0));
  Job("j-1");
  Chat("c-1");
  ASSERT_TRUE(Eventually([&] { return Count("job.completed") == 1 && Count("realtime.chat.done") == 1; },
                         kWait));
  ASSERT_TRUE(Eventually([&] { return SinceStart("jobsCompleted") == 1 && SinceStart("tokens") == 2; },
                         kWait))
      << Usage().dump();

  // The orderly stop, and a new start: the totals are the store's.
  node_->Signal(SIGTERM);
  ASSERT_EQ(node_->Wait(kWait), 0) << node_->Output();
  ASSERT_NO_FATAL_FAILURE(Start(work, 1));
  EXPECT_EQ(SinceStart("jobsCompleted"), 1) << Usage().dump();
  EXPECT_EQ(SinceStart("chatsAnswered"), 1);
  Job("j-2");
  ASSERT_TRUE(Eventually([&] { return SinceStart("jobsCompleted") == 2; }, kWait)) << Usage().dump();
  const Json u = Usage();
  // The connection the stop closed is no loss; the events of both runs, newest first.
  EXPECT_EQ(u["summary"]["sinceStart"]["connectionLosses"], 0) << u.dump();
  ASSERT_GE(u["events"].size(), 3u) << u.dump();
  EXPECT_EQ(u["events"][0]["subject"], "j-2");
}

TEST_F(HistoryNodeTest, AFullDiskCostsTheHistoryNotTheWork) {
  td::ScopedTmpfs disk(dir_.path() / "disk", "size=512k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  const auto work = dir_.path() / "disk" / "work";
  ASSERT_NO_FATAL_FAILURE(Start(work, 0));
  Chat("before");
  ASSERT_TRUE(Eventually([&] { return SinceStart("chatsAnswered") == 1; }, kWait)) << Usage().dump();
  {
    // Fill what is left of the disk.
    std::ofstream fill(dir_.path() / "disk" / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Chats go on being answered while the history's writes fail.
  constexpr int kChats = 300;
  for (int i = 0; i < kChats; ++i) Chat("c-" + std::to_string(i) + std::string(600, 'x'));
  ASSERT_TRUE(Eventually([&] { return Count("realtime.chat.done") == kChats + 1; }, kWait))
      << node_->Output();
  ASSERT_TRUE(Eventually([&] { return Usage()["history"].value("failed", false); }, kWait))
      << Usage().dump() << node_->Output();
  const std::regex line("usage history: .* \u2014 no more history is kept");
  EXPECT_EQ(node_->CountLog(line), 1u) << node_->Output();
  // And after the failure, more work still goes.
  Chat("after");
  EXPECT_TRUE(Eventually([&] { return Count("realtime.chat.done") == kChats + 2; }, kWait));
  EXPECT_TRUE(node_->Program::Running());
  EXPECT_TRUE(Get(port_, "/healthz").has_value());
}

}  // namespace
