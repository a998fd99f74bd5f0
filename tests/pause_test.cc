// The built `talvoro-node start` paused and resumed by its owner through the
// status endpoint's actions: work refused with the stop's message shapes
// while the running job goes on to its end, the channel closed with 1001,
// nothing dialled while paused, the connection back at once on resume, the
// owner's pause kept across a restart, and the actions' rules; work that
// outlives the pause's grace ended before the close. The worker is the fake
// docker, the chat backend an HTTP double; each node runs in a folder of the
// test's own (its working directory holds the pause's state file).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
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
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
namespace chat = talvoro::testing::chat;
using talvoro::testing::EnvChanges;
using talvoro::testing::Eventually;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWait{60000};
// How long the test watches for a dial that must not come: longer than the
// node's fixed 5 s pause between connections.
constexpr seconds kNoDial{7};

using Answer = td::LoopbackAnswer;

// One HTTP/1.0 request on loopback with the given header lines.
Answer Request(uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers) {
  return td::LoopbackRequest(port, method, target, headers);
}

// A read as a browser or curl on this machine makes it: Host names the
// endpoint.
Answer Request(uint16_t port, const std::string& method, const std::string& target) {
  return Request(port, method, target, {"Host: 127.0.0.1:" + std::to_string(port)});
}

class PauseTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    path_ = td::FakeDockerSearchPath();
    config_ = dir_.Write("talvoro-node.yaml",
                         "node:\n    name: box\n    apiUrl: " + server_->HTTPBase() +
                             "\n    nodeId: node-pause\n    nodeKey: key\n"
                             "    modes: [grid]\n    maxConcurrentJobs: 1\n    workingDir: " +
                             (dir_.path() / "work").string() + "\n");
  }

  // Starts the node (again) in the test's folder, reads its endpoint's port.
  void Start(std::vector<std::string> flags = {}, EnvChanges env = {}) {
    std::vector<std::string> args = {"start", "--config", config_, "--status-listen", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    env.emplace_back("PATH", path_);
    node_ = std::make_unique<Running>(args, dir_.path(), env);
    ASSERT_TRUE(node_->started());
    const auto port = td::WaitForStatusPort(*node_);
    ASSERT_TRUE(port) << node_->Output();
    port_ = *port;
  }

  // Waits for connection index and answers its greeting.
  void Greet(size_t index) {
    peer_ = server_->WaitForPeer(index, kWait);
    ASSERT_TRUE(peer_) << node_->Output();
    ASSERT_TRUE(peer_->WaitForMessages(1, kWait));
    EXPECT_EQ(Json::parse(peer_->Messages()[0].data).value("type", ""), "node.hello");
    peer_->SendText(R"({"type":"hello.ok"})");
    ASSERT_TRUE(node_->WaitForOutput("hello.ok"));
  }

  Answer Action(const std::string& what) {
    return Request(port_, "POST", "/" + what,
                   {"Host: 127.0.0.1:" + std::to_string(port_), "X-Talvoro-Action: 1"});
  }

  void Assign(const std::string& id, double sleep_seconds) {
    peer_->SendText(td::EchoJobAssign(id, {{"sleepSeconds", sleep_seconds}}));
  }

  Json WaitFor(const std::string& type, const std::string& id, milliseconds timeout = kWait) {
    return td::WaitForMessage(*peer_, type, id, timeout);
  }

  // No connection beyond count for kNoDial, while the node stays healthy.
  void ExpectNoDial(size_t count) {
    const auto until = Clock::now() + kNoDial;
    while (Clock::now() < until) {
      EXPECT_EQ(server_->ConnectionCount(), count);
      EXPECT_EQ(Request(port_, "GET", "/healthz").status, 200);
      std::this_thread::sleep_for(milliseconds(500));
    }
  }

  TempDir dir_;
  std::string path_;
  std::string config_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<td::HttpDouble> backend_;
  std::unique_ptr<Running> node_;
  std::shared_ptr<td::Peer> peer_;
  uint16_t port_ = 0;
};

TEST_F(PauseTest, PauseRefusesNewWorkLetsRunningWorkEndAndResumeConnectsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Greet(0));
  Assign("long", 3);
  ASSERT_FALSE(WaitFor("job.started", "long").is_null());

  const Answer paused = Action("pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(Json::parse(paused.body)["paused"], true);
  ASSERT_TRUE(node_->WaitForOutput("paused by the owner\n"));
  Assign("late", 0);
  peer_->SendText(R"({"type":"realtime.chat.request","requestId":"r1","messages":[]})");
  EXPECT_EQ(WaitFor("job.failed", "late", milliseconds(10000)),
            (Json{{"type", "job.failed"}, {"jobId", "late"}, {"errorMessage", "node is paused"}}));
  EXPECT_EQ(WaitFor("realtime.chat.error", "r1", milliseconds(10000)),
            (Json{{"type", "realtime.chat.error"}, {"requestId", "r1"}, {"message", "node is paused"}}));
  const Answer ready = Request(port_, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "paused by the owner\n");

  // The running job ends as usual, then the channel closes: going away.
  EXPECT_FALSE(WaitFor("job.completed", "long").is_null()) << node_->Output();
  auto close = peer_->WaitForFrame(td::kOpClose, kWait);
  ASSERT_TRUE(close) << "no close frame";
  EXPECT_EQ(close->CloseCode(), 1001);
  EXPECT_TRUE(WaitFor("job.accepted", "late", milliseconds(0)).is_null());

  ExpectNoDial(1);
  const Answer metrics = Request(port_, "GET", "/metrics");
  EXPECT_NE(metrics.body.find("\ntalvoro_paused 1\n"), std::string::npos) << metrics.body;
  const Answer status = Request(port_, "GET", "/status.json");
  ASSERT_EQ(status.status, 200);
  const Json doc = Json::parse(status.body);
  EXPECT_EQ(doc["pause"]["inEffect"], true);
  EXPECT_EQ(doc["connection"]["connected"], false);
  EXPECT_EQ(td::ReadAll(dir_.path() / "talvoro-node-paused.json"), "{\"paused\":true}\n");

  const auto resumed_at = Clock::now();
  ASSERT_EQ(Action("resume").status, 200);
  ASSERT_NO_FATAL_FAILURE(Greet(1));
  EXPECT_LT(Clock::now() - resumed_at, seconds(4)) << "the resume waited for the reconnect pause";
  EXPECT_EQ(node_->CountLog(std::regex("resumed")), 1u);
  EXPECT_EQ(node_->CountLog(std::regex("agent stopped: .*")), 0u) << node_->Output();
  // Ready once the node has read the hello.ok that Greet sent, which may be
  // a moment after Greet returns.
  EXPECT_TRUE(Eventually([&] { return Request(port_, "GET", "/readyz").status == 200; },
                          seconds(5)));
  Assign("after", 0);
  EXPECT_FALSE(WaitFor("job.completed", "after").is_null()) << node_->Output();
  EXPECT_NE(Request(port_, "GET", "/metrics").body.find("\ntalvoro_paused 0\n"), std::string::npos);
}

// A pause that ends while it still waits for running work leaves the
// connection as it is: no close, no new connection, work taken again.
TEST_F(PauseTest, AResumeWithinTheGraceKeepsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Greet(0));
  Assign("long", 3);
  ASSERT_FALSE(WaitFor("job.started", "long").is_null());
  ASSERT_EQ(Action("pause").status, 200);
  Assign("refused", 0);
  EXPECT_EQ(WaitFor("job.failed", "refused", milliseconds(10000))["errorMessage"], "node is paused");
  ASSERT_EQ(Action("resume").status, 200);
  EXPECT_FALSE(WaitFor("job.completed", "long").is_null()) << node_->Output();
  Assign("taken", 0);
  EXPECT_FALSE(WaitFor("job.completed", "taken").is_null()) << node_->Output();
  EXPECT_FALSE(peer_->WaitForFrame(td::kOpClose, milliseconds(1000)));
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  EXPECT_EQ(Request(port_, "GET", "/readyz").status, 200);
}

// Work that outlives the pause's grace is ended as the stop ends it, and
// says so while the channel is still open: the job's docker and container
// ended, its directory removed, job.failed before the 1001; the chat's
// realtime.chat.error likewise. Work after the resume has a pause of its
// own: a job longer than the grace runs to its end.
TEST_F(PauseTest, WorkOutlivingTheGraceIsEndedBeforeTheClose) {
  // Model "slow" streams a token every 200 ms for a minute; any other
  // answers at once.
  auto backend = td::HttpDouble::Start([](const td::HttpRequest& request) {
    if (request.method == "GET") {
      td::HttpResponse models;
      models.body = R"({"data":[{"id":"slow"},{"id":"quick"}]})";
      return models;
    }
    if (request.body.find("\"slow\"") == std::string::npos) {
      return chat::Streamed({{milliseconds(0), chat::Answer({"Hel", "lo"})}});
    }
    std::vector<td::HttpChunk> pieces{{milliseconds(0), chat::Event(chat::RoleChunk())}};
    for (int i = 0; i < 300; ++i) {
      pieces.push_back({milliseconds(200), chat::Event(chat::TokenChunk("t"))});
    }
    pieces.push_back({milliseconds(0), chat::Event("[DONE]")});
    return chat::Streamed(std::move(pieces));
  });
  ASSERT_TRUE(backend) << backend.error().message();
  backend_ = std::move(*backend);
  config_ = dir_.Write("talvoro-node.yaml",
                       td::ReadAll(config_) + "realtime:\n    enabled: true\n    baseUrl: " +
                           backend_->URL() + "\n    apiKey: \"\"\n    models: [slow, quick]\n");
  const std::string modes = "modes: [grid]";
  std::string cfg = td::ReadAll(config_);
  cfg.replace(cfg.find(modes), modes.size(), "modes: [grid, realtime]");
  dir_.Write("talvoro-node.yaml", cfg);
  const fs::path docker_log = dir_.path() / "docker.log";
  const fs::path docker_state = dir_.path() / "docker-state";
  fs::create_directories(docker_state);
  ASSERT_NO_FATAL_FAILURE(Start({"--stop-timeout", "1s"},
                                {{"FAKE_DOCKER_LOG", docker_log.string()},
                                 {"FAKE_DOCKER_STATE", docker_state.string()}}));
  ASSERT_NO_FATAL_FAILURE(Greet(0));

  peer_->SendText(td::EchoJobAssign("held", {{"sleepSeconds", 600}, {"psFinds", "c0ffee0d"}}));
  ASSERT_FALSE(WaitFor("job.started", "held").is_null()) << node_->Output();
  ASSERT_TRUE(Eventually([&] { return fs::exists(docker_state / "c0ffee0d.json"); }));
  peer_->SendText(
      R"({"type":"realtime.chat.request","requestId":"long","model":"slow","messages":[]})");
  ASSERT_FALSE(WaitFor("realtime.chat.token", "long").is_null()) << node_->Output();

  const auto paused_at = Clock::now();
  ASSERT_EQ(Action("pause").status, 200);
  auto close = peer_->WaitForFrame(td::kOpClose, kWait);
  ASSERT_TRUE(close) << "no close frame\n" << node_->Output();
  EXPECT_EQ(close->CloseCode(), 1001);
  EXPECT_LT(Clock::now() - paused_at, seconds(30)) << "the pause waited for the work's own end";
  // Sent before the close frame, so already among the messages.
  EXPECT_EQ(WaitFor("job.failed", "held", milliseconds(0)),
            (Json{{"type", "job.failed"},
                  {"jobId", "held"},
                  {"errorMessage", "node paused before the job finished"}}))
      << node_->Output();
  EXPECT_EQ(WaitFor("realtime.chat.error", "long", milliseconds(0)),
            (Json{{"type", "realtime.chat.error"},
                  {"requestId", "long"},
                  {"message", "node paused before the answer finished"}}))
      << node_->Output();
  EXPECT_TRUE(WaitFor("job.completed", "held", milliseconds(0)).is_null());
  EXPECT_TRUE(WaitFor("realtime.chat.done", "long", milliseconds(0)).is_null());
  EXPECT_EQ(node_->CountLog(std::regex("pause timeout reached: ending running work")), 1u)
      << node_->Output();
  // The container is gone through the engine, and the job's directory.
  EXPECT_FALSE(fs::exists(docker_state / "c0ffee0d.json"));
  EXPECT_NE(td::ReadAll(docker_log).find(R"(["rm","--force","c0ffee0d"])"), std::string::npos)
      << td::ReadAll(docker_log);
  EXPECT_FALSE(fs::exists(dir_.path() / "work" / "held"));
  const Json doc = Json::parse(Request(port_, "GET", "/status.json").body);
  EXPECT_EQ(doc["jobs"].size(), 0u);
  EXPECT_EQ(doc["chats"]["open"], 0);

  ASSERT_EQ(Action("resume").status, 200);
  ASSERT_NO_FATAL_FAILURE(Greet(1));
  // Longer than the grace: the pause's end of work is not this job's.
  Assign("after", 2.5);
  peer_->SendText(
      R"({"type":"realtime.chat.request","requestId":"next","model":"quick","messages":[]})");
  EXPECT_FALSE(WaitFor("job.completed", "after").is_null()) << node_->Output();
  EXPECT_FALSE(WaitFor("realtime.chat.done", "next").is_null()) << node_->Output();
  EXPECT_TRUE(WaitFor("job.failed", "after", milliseconds(0)).is_null());
}

// The owner's pause outlives the process: the next start dials nothing
// until resumed. A stop while paused ends the process at once.
TEST_F(PauseTest, TheOwnersPauseSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Greet(0));
  ASSERT_EQ(Action("pause").status, 200);
  ASSERT_TRUE(peer_->WaitForFrame(td::kOpClose, kWait));
  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(seconds(5)), 0) << node_->Output();
  EXPECT_TRUE(node_->WaitForOutput(
      "stopping on SIGTERM: taking no new work, waiting up to 30s for 0 jobs and 0 chats\n"));
  EXPECT_TRUE(node_->WaitForOutput("stopped\n"));

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(node_->WaitForOutput("paused by the owner\n"));
  ExpectNoDial(1);
  EXPECT_EQ(Request(port_, "GET", "/readyz").body, "paused by the owner\n");
  ASSERT_EQ(Action("resume").status, 200);
  ASSERT_NO_FATAL_FAILURE(Greet(1));
}

// An action without the header, with a Host that is not the endpoint's, or
// by another method is refused, and nothing changes.
TEST_F(PauseTest, RefusedActionsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Greet(0));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
  const struct {
    const char* what;
    std::string method;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"no header", "POST", {host}, 403},
      {"no Host", "POST", {"X-Talvoro-Action: 1"}, 403},
      {"another Host", "POST", {"Host: attacker.example:" + std::to_string(port_), "X-Talvoro-Action: 1"}, 403},
      {"GET", "GET", {host, "X-Talvoro-Action: 1"}, 405},
  };
  for (const auto& c : cases) {
    const Answer got = Request(port_, c.method, "/pause", c.headers);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
  }
  EXPECT_EQ(Request(port_, "GET", "/readyz").status, 200);
  EXPECT_FALSE(fs::exists(dir_.path() / "talvoro-node-paused.json"));
  EXPECT_FALSE(peer_->WaitForFrame(td::kOpClose, milliseconds(1000)));
  EXPECT_EQ(node_->CountLog(std::regex("paused.*")), 0u);
}

// SIGHUP reads the file again: its owner section takes effect at once; a
// file that no longer loads keeps the settings in force. (Settings that
// never pause: the watchers act on what is reloaded, and a schedule without
// this hour or a share the busy machine is over would close the
// connection.)
TEST_F(PauseTest, SighupReloadsTheOwnerSection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Greet(0));
  const std::string before = td::ReadAll(config_);
  dir_.Write("talvoro-node.yaml",
             before + "owner:\n  backOff:\n    cpuPercent: 100\n"
                      "  schedule:\n    - days: [sun, mon, tue, wed, thu, fri, sat]\n"
                      "      from: \"00:00\"\n      to: \"24:00\"\n");
  node_->Signal(SIGHUP);
  ASSERT_TRUE(node_->WaitForLog(std::regex("reloaded " + config_ + ": owner settings in force"), 1))
      << node_->Output();
  Json doc = Json::parse(Request(port_, "GET", "/status.json").body);
  EXPECT_EQ(doc["owner"]["backOff"]["cpuPercent"], 100);
  EXPECT_EQ(doc["owner"]["schedule"][0]["days"],
            (Json{"sun", "mon", "tue", "wed", "thu", "fri", "sat"}));
  EXPECT_EQ(doc["owner"]["schedule"][0]["to"], "24:00");

  // A node setting changed too: said to wait for the next start.
  std::string renamed = before;
  renamed.replace(renamed.find("name: box"), 9, "name: other");
  dir_.Write("talvoro-node.yaml", renamed);
  node_->Signal(SIGHUP);
  ASSERT_TRUE(node_->WaitForLog(
      std::regex("reloaded " + config_ +
                 ": owner settings in force; the changed node and realtime settings take "
                 "effect at the next start"),
      1))
      << node_->Output();
  doc = Json::parse(Request(port_, "GET", "/status.json").body);
  EXPECT_EQ(doc["owner"]["backOff"]["cpuPercent"], 0);

  dir_.Write("talvoro-node.yaml", before + "owner:\n  backOff:\n    cpuPercent: lots\n");
  node_->Signal(SIGHUP);
  ASSERT_TRUE(node_->WaitForLog(
      std::regex("reload: yaml: unmarshal errors:.* \u2014 keeping the settings in force"), 1))
      << node_->Output();
  EXPECT_TRUE(node_->Program::Running());
  EXPECT_EQ(Request(port_, "GET", "/healthz").status, 200);
  EXPECT_FALSE(peer_->Closed());
}

}  // namespace
