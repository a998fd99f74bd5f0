// The built `talvoro-node start` judged by its own health checks, /healthz
// and the service manager's watchdog (pings read from a NOTIFY_SOCKET of the
// test's own), while a large job result goes to an API server on a slow
// link: the heartbeat waits behind the result for longer than the node's
// 60 s limit, and the node must stay healthy as long as the result's bytes
// keep leaving. The control is a server that stops reading: the same hold
// without progress, which the checks must take for a wedged node. Both nodes
// run at once; the test takes about a minute and a half.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/api_server_double.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/notify_socket.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/search_path.h"

namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
using talvoro::testing::EnvChanges;
using talvoro::testing::Eventually;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWait{60000};
// The result: far more than the socket buffers hold, and more than the
// slow link carries during the watch (80 KiB/s for 80 s: about 6 MiB).
constexpr size_t kResultBytes = 16 << 20;
// How long the test watches the held nodes: past the node's 60 s limit, and
// past it again counted from the heartbeat's last beat (at most one period,
// 10 s, after the hold began).
constexpr seconds kWatch{80};

// One HTTP/1.0 GET on loopback; status 0 when there was no answer.
std::pair<int, std::string> Get(uint16_t port, const std::string& target) {
  td::LoopbackAnswer a = td::LoopbackRequest(port, "GET", target, {});
  return {a.status, std::move(a.body)};
}

struct Case {
  const char* name;
  bool reads_slowly;  // else the server stops reading
  bool healthy;       // what both checks must say throughout the hold
};

// One node with its server, directory, status endpoint and watchdog.
struct Node {
  explicit Node(const Case& which) : c(which) {}
  const Case c;
  TempDir dir;
  std::unique_ptr<td::ApiServerDouble> server;
  std::unique_ptr<td::NotifySocket> pings;
  std::unique_ptr<td::Program> program;
  std::shared_ptr<td::Peer> peer;
  uint16_t port = 0;
  // What the watch saw.
  std::vector<int> health;
  std::string last_body;

  int Heartbeats() const {
    int n = 0;
    for (const auto& m : peer->Messages()) n += m.data.find("\"node.heartbeat\"") != std::string::npos;
    return n;
  }
  bool Completed() const {
    for (const auto& m : peer->Messages()) {
      const Json v = Json::parse(m.data, nullptr, false);
      if (v.value("type", "") == "job.completed") {
        return v.value("jobId", "") == "big" &&
               v.value("outputJson", std::string()).size() == kResultBytes;
      }
    }
    return false;
  }
};

TEST(HealthTest, ASlowLinkIsProgressAHeldOneIsNot) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (const Case& c : {Case{"slow reader", true, true}, Case{"stopped reader", false, false}}) {
    auto n = std::make_unique<Node>(c);
    SCOPED_TRACE(c.name);
    td::ApiServerDouble::Options options;
    // Small, so that the server's pace reaches the node at once.
    options.receive_buffer_bytes = 16 * 1024;
    auto server = td::ApiServerDouble::Start(options);
    ASSERT_TRUE(server) << server.error().message();
    n->server = std::move(*server);
    n->pings = std::make_unique<td::NotifySocket>(n->dir.path() / "notify");
    ASSERT_TRUE(n->pings->ok());
    const std::string config = n->dir.Write(
        "talvoro-node.yaml", "node:\n    name: box\n    apiUrl: " + n->server->HTTPBase() +
                                 "\n    nodeId: node-health\n    nodeKey: key\n"
                                 "    modes: [grid]\n    maxConcurrentJobs: 1\n    workingDir: " +
                                 (n->dir.path() / "work").string() + "\n");
    n->program = std::make_unique<Running>(
        std::vector<std::string>{"start", "--config", config, "--status-listen", "0"},
        n->dir.path(),
        EnvChanges{{"PATH", td::FakeDockerSearchPath()},
                   {"NOTIFY_SOCKET", n->pings->path()},
                   // A ping every second while healthy.
                   {"WATCHDOG_USEC", "3000000"}});
    ASSERT_TRUE(n->program->started());
    const auto port = td::WaitForStatusPort(*n->program);
    ASSERT_TRUE(port) << n->program->Output();
    n->port = *port;
    n->peer = n->server->WaitForPeer(0, kWait);
    ASSERT_TRUE(n->peer);
    ASSERT_TRUE(n->peer->WaitForMessages(1, kWait));
    n->peer->SendText(R"({"type":"hello.ok"})");
    nodes.push_back(std::move(n));
  }

  // The link slows down or stops; then the job, whose result is a JSON text
  // of kResultBytes. The hold begins once the worker has run.
  for (auto& n : nodes) {
    if (n->c.reads_slowly) {
      n->peer->ReadSlowly(8 * 1024, milliseconds(100));
    } else {
      n->peer->StopReading();
    }
    const fs::path started = n->dir.path() / "started";
    n->peer->SendText(
        Json{{"type", "job.assign"},
             {"job",
              {{"id", "big"},
               {"type", "echo.v1"},
               {"inputJson",
                {{"startedTo", started.string()},
                 {"rawOutput", "\"" + std::string(kResultBytes, 'r') + "\""}}}}}}
            .dump());
  }
  for (auto& n : nodes) {
    SCOPED_TRACE(n->c.name);
    ASSERT_TRUE(Eventually([&] { return fs::exists(n->dir.path() / "started"); }, kWait));
    // A heartbeat may still leave between the worker's start and the result's
    // first byte (on a slow build that takes seconds). Where the server
    // reads, the hold is counted from the moment the result's frame has
    // begun to arrive: every byte written before it has been read by then.
    if (n->c.reads_slowly) {
      ASSERT_TRUE(Eventually([&] { return n->peer->PendingBytes() > 0; }, kWait));
    }
  }
  std::vector<int> heartbeats_before;
  for (auto& n : nodes) heartbeats_before.push_back(n->Heartbeats());

  const auto until = Clock::now() + kWatch;
  while (Clock::now() < until) {
    for (auto& n : nodes) {
      auto [status, body] = Get(n->port, "/healthz");
      n->health.push_back(status);
      n->last_body = body;
      (void)n->pings->LastOf("WATCHDOG=1");
    }
    std::this_thread::sleep_for(seconds(1));
  }

  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& n = *nodes[i];
    SCOPED_TRACE(n.c.name);
    // The hold lasted the whole watch: no heartbeat and no result got out.
    EXPECT_EQ(n.Heartbeats(), heartbeats_before[i]);
    EXPECT_FALSE(n.Completed());
    const auto since_ping = Clock::now() - n.pings->LastOf("WATCHDOG=1");
    if (n.c.healthy) {
      EXPECT_EQ(std::count(n.health.begin(), n.health.end(), 200),
                static_cast<std::ptrdiff_t>(n.health.size()))
          << "a slow link was taken for a wedged node: " << n.last_body;
      EXPECT_LT(since_ping, seconds(5)) << "the watchdog pings stopped";
      // Once the link is fast again the result arrives whole.
      n.peer->ReadSlowly(0, milliseconds(0));
      EXPECT_TRUE(Eventually([&] { return n.Completed(); }, kWait));
      EXPECT_EQ(Get(n.port, "/healthz").first, 200);
    } else {
      EXPECT_EQ(n.health.front(), 200);
      EXPECT_EQ(n.health.back(), 503);
      EXPECT_EQ(n.last_body.rfind("main loop silent for ", 0), 0u) << n.last_body;
      EXPECT_GE(since_ping, seconds(5)) << "the watchdog was pinged for a node without progress";
    }
    EXPECT_TRUE(n.program->Running());
  }
}

}  // namespace
