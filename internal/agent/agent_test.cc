// The control connection against a loopback stand-in for the API server.
#include "internal/agent/agent.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_test_util.h"
#include "internal/platform/platform.h"
#include "internal/platform/socket.h"
#include "tests/support/api_server_double.h"
#include "tests/support/ports.h"
#include "tests/support/http_double.h"
#include "tests/support/scoped_env.h"
#include "tests/support/secrets.h"

namespace talvoro::agent {
namespace {

namespace td = talvoro::testing;
using std::chrono::milliseconds;
using testutil::LogCapture;
using testutil::TaskRecorder;
using testutil::TempDir;

constexpr milliseconds kWait{10000};
constexpr std::string_view kNodeKey = td::kNodeKey;


int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST(ChannelURLTest, FirstHttpBecomesWs) {
  const struct {
    const char* api_url;
    const char* channel;
  } cases[] = {
      {"http://api.example.com", "ws://api.example.com/ws/nodes"},
      {"https://api.example.com:8443", "wss://api.example.com:8443/ws/nodes"},
      {"http://api.example.com/api", "ws://api.example.com/api/ws/nodes"},
      {"http://api.example.com/", "ws://api.example.com//ws/nodes"},
      {"ws://httpbin.example.com", "ws://wsbin.example.com/ws/nodes"},
      {"http://http.example.com", "ws://http.example.com/ws/nodes"},
      {"wss://api.example.com", "wss://api.example.com/ws/nodes"},
      {"HTTP://api.example.com", "HTTP://api.example.com/ws/nodes"},
      {"", "/ws/nodes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelURL(c.api_url), c.channel) << c.api_url;
}

// One connection of an agent, run by StartCtx on a thread of its own.
struct Session {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  std::future<Status> result;
  std::shared_ptr<td::Peer> peer;

  // Waits for StartCtx to return.
  Status Wait() {
    if (result.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "StartCtx did not return";
      ctx->Cancel();
      if (peer) peer->Drop();
    }
    return result.get();
  }

  ~Session() {
    if (!result.valid()) return;
    ctx->Cancel();
    if (peer) peer->Drop();
    result.wait();
  }
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);

    cfg_ = std::make_shared<config::Config>();
    cfg_->Node.APIURL = server_->HTTPBase();
    cfg_->Node.NodeID = "node-1";
    cfg_->Node.NodeKey = kNodeKey;
    cfg_->Node.Modes = std::vector<std::string>{"grid", "realtime"};
    cfg_->Node.MaxConcurrentJobs = 1;
  }

  void TearDown() override {
    // Blocked tasks outlive their connection by design; let them end before
    // the recorders' owners go.
    grid_->Open();
    chat_->Open();
    grid_->WaitFinished(grid_->Started().size(), kWait);
    chat_->WaitFinished(chat_->Started().size(), kWait);
  }

  // Starts a connection and waits for the greeting to arrive. The tasks
  // default to the recorders.
  // grid, when given, is the grid job handler of the new agent.
  std::unique_ptr<Session> Connect(milliseconds heartbeat = kHeartbeatPeriod,
                                   Agent::Handler grid = nullptr) {
    auto s = std::make_unique<Session>();
    s->agent = Agent::New(cfg_, node_,
                          {.grid_job = grid ? std::move(grid) : grid_->AsHandler(),
                           .realtime_chat = chat_->AsHandler(),
                           .heartbeat_period = heartbeat});
    s->result = std::async(std::launch::async,
                           [agent = s->agent, ctx = s->ctx] { return agent->StartCtx(ctx); });
    s->peer = server_->WaitForPeer(sessions_++, kWait);
    EXPECT_TRUE(s->peer) << "no connection";
    if (s->peer) {
      EXPECT_TRUE(s->peer->WaitForMessages(1, kWait)) << "no greeting";
    }
    return s;
  }

  LogCapture log_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<Node> node_ = std::make_shared<Node>();
  std::shared_ptr<TaskRecorder> grid_ = TaskRecorder::Make();
  std::shared_ptr<TaskRecorder> chat_ = TaskRecorder::Make();
  size_t sessions_ = 0;
};

TEST_F(AgentTest, GreetingOnTheWire) {
  // A search path with docker and without nvidia-smi.
  TempDir bin;
  std::ofstream(bin.path() / "docker") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(bin.path() / "docker", std::filesystem::perms::owner_all);
  td::ScopedEnv path;
  path.Set("PATH", bin.path().string());
  cfg_->Node.NodeID = "node-<1>&";

  auto s = Connect();
  ASSERT_TRUE(s->peer);
  const std::string want =
      std::string(R"({"agentVersion":"0.1.0","capabilities":{"arch":")") +
      std::string(platform::ArchName()) + R"(","cpuCores":)" +
      std::to_string(platform::UsableCPUs()) +
      R"(,"dockerAvailable":true,"loadedModels":[],"modes":["grid"],"nvidiaAvailable":false,"os":")" +
      std::string(platform::OSName()) +
      R"("},"nodeId":"node-\u003c1\u003e\u0026","nodeKey":")" + std::string(kNodeKey) +
      R"(","type":"node.hello"})"
      "\n";
  auto msgs = s->peer->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].binary);
  EXPECT_EQ(msgs[0].data, want);

  // One masked text frame; the node proves who it is only inside the greeting.
  auto frames = s->peer->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, td::kOpText);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(s->peer->Target(), "/ws/nodes");
  EXPECT_FALSE(s->peer->Header("Authorization"));

  s->peer->SendText(R"({"type":"hello.rejected","reason":"bye"})");
  EXPECT_FALSE(s->Wait());

  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"connected as node node-<1>&"});
  EXPECT_EQ(log_.Text().find(kNodeKey), std::string::npos);
}

TEST_F(AgentTest, LongGreetingIsFragmented) {
  auto backend = td::HttpDouble::Start([](const td::HttpRequest&) {
    td::HttpResponse r;
    r.body = R"({"data":[{"id":"served"}]})";
    return r;
  });
  ASSERT_TRUE(backend) << backend.error().message();
  std::vector<std::string> models;
  for (int i = 0; i < 300; ++i) models.push_back("model-" + std::to_string(i) + "-of-many");
  cfg_->Realtime.Enabled = true;
  cfg_->Realtime.BaseURL = (*backend)->URL();
  cfg_->Realtime.Models = models;

  auto s = Connect();
  ASSERT_TRUE(s->peer);
  auto msgs = s->peer->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_GT(msgs[0].data.size(), 4096u);
  auto hello = json::Value::parse(msgs[0].data);
  EXPECT_EQ(hello["capabilities"]["loadedModels"], json::Value(models));
  EXPECT_EQ(hello["capabilities"]["modes"], json::Value::parse(R"(["grid","realtime"])"));

  auto frames = s->peer->Frames();
  ASSERT_GE(frames.size(), 2u);
  size_t total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, i == 0 ? td::kOpText : td::kOpContinuation) << i;
    EXPECT_EQ(frames[i].fin, i + 1 == frames.size()) << i;
    EXPECT_TRUE(frames[i].masked) << i;
    EXPECT_LE(frames[i].payload.size(), 4096u) << i;
    total += frames[i].payload.size();
  }
  EXPECT_EQ(total, msgs[0].data.size());
}

TEST_F(AgentTest, HeartbeatsComeWithoutHelloOk) {
  auto s = Connect(milliseconds(40));
  ASSERT_TRUE(s->peer);
  ASSERT_TRUE(s->peer->WaitForMessages(4, kWait));
  auto msgs = s->peer->Messages();
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(msgs[i].data,
              R"({"metrics":{"cpuLoad":0,"ramUsedMb":0},"nodeId":"node-1","type":"node.heartbeat"})"
              "\n");
  }
  s->peer->Drop();
  EXPECT_FALSE(s->Wait());
}

TEST_F(AgentTest, HelloReplies) {
  const struct {
    const char* name;
    std::vector<std::string> before;
    const char* rejected;
    const char* error;
  } cases[] = {
      {"without reason", {}, R"({"type":"hello.rejected"})", "hello rejected: <nil>"},
      {"null reason", {}, R"({"type":"hello.rejected","reason":null})", "hello rejected: <nil>"},
      {"after hello.ok twice",
       {R"({"type":"hello.ok"})", R"( {"type":"hello.ok","extra":[1,2]} )"},
       R"({"reason":"node key revoked","type":"hello.rejected"})",
       "hello rejected: node key revoked"},
  };
  for (const auto& c : cases) {
    auto s = Connect();
    ASSERT_TRUE(s->peer) << c.name;
    for (const auto& m : c.before) s->peer->SendText(m);
    s->peer->SendText(c.rejected);
    auto st = s->Wait();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // The connection is closed at once, without a close frame.
    EXPECT_TRUE(s->peer->WaitForClosed(kWait)) << c.name;
    EXPECT_FALSE(s->peer->WaitForFrame(td::kOpClose, milliseconds(0))) << c.name;
    // Later writes on the ended connection fail at once.
    EXPECT_FALSE(s->agent->send({{"type", "late"}})) << c.name;
  }
  EXPECT_EQ(count(log_.Messages(), "hello.ok — online"), 2);
}

TEST_F(AgentTest, DispatchesWorkAndSkipsTheRest) {
  auto s = Connect();
  ASSERT_TRUE(s->peer);
  auto& peer = *s->peer;
  // Work.
  peer.SendText(R"({"type":"job.assign","job":{"id":"j1","type":"echo","inputJson":{"x":1}}})");
  peer.SendText(R"({"type":"job.assign","job":{}})");
  peer.SendBinary(R"({"type":"job.assign","job":{"id":"bin"}})");
  peer.SendText(R"({"type":"realtime.chat.request","requestId":"r1","model":"m","messages":[]})");
  // Nothing to do.
  for (const char* m : {
           R"({"type":"job.assign","job":[{"id":"a"}]})",
           R"({"type":"job.assign","job":"j"})",
           R"({"type":"job.assign"})",
           R"({"type":"job.assign","job":null})",
           R"({"type":"JOB.ASSIGN","job":{"id":"case"}})",
           R"({"type":7,"job":{"id":"number"}})",
           R"({"Type":"job.assign","job":{"id":"member case"}})",
           R"({"job":{"id":"no type"}})",
           R"({"type":"job.assign","job":{"id":"trailing"}} x)",
           R"({"type":"job.assign","job":{"id":"broken"})",
           R"([{"type":"job.assign","job":{"id":"array"}}])",
           "null",
           "42",
           "",
           R"({"type":"job.cancel","job":{"id":"other type"}})",
       }) {
    peer.SendText(m);
  }
  peer.SendText(R"({"type":"hello.rejected","reason":"done"})");
  auto st = s->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hello rejected: done");

  ASSERT_TRUE(grid_->WaitFinished(3, kWait));
  ASSERT_TRUE(chat_->WaitFinished(1, kWait));
  // A task wrongly started for a skipped message would have been started
  // before the reader went on; give its thread a moment to show up.
  std::this_thread::sleep_for(milliseconds(100));

  auto jobs = grid_->Started();
  std::vector<json::Value> want = {json::Value::object(), json::Value::parse(R"({"id":"bin"})"),
                                   json::Value::parse(R"({"id":"j1","inputJson":{"x":1},"type":"echo"})")};
  std::sort(jobs.begin(), jobs.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(jobs, want);
  auto chats = chat_->Started();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0], json::Value::parse(R"({"type":"realtime.chat.request","requestId":"r1",
                                             "model":"m","messages":[]})"));
  // Nothing is sent back for any of them.
  EXPECT_EQ(peer.Messages().size(), 1u);
}

TEST_F(AgentTest, TasksRunOnTheirOwnAndOutliveTheConnection) {
  // Each grid task waits for the gate, then writes once and keeps the result.
  struct Late {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    std::vector<Status> results;
  };
  auto late = std::make_shared<Late>();
  auto s = Connect(kHeartbeatPeriod, [late](Agent& agent, json::Value job) {
    std::unique_lock lock(late->mu);
    ++late->entered;
    late->cv.notify_all();
    late->cv.wait(lock, [&] { return late->open; });
    lock.unlock();
    auto st = agent.send({{"type", "job.accepted"}, {"jobId", job["id"]}});
    lock.lock();
    late->results.push_back(st);
    late->cv.notify_all();
  });
  ASSERT_TRUE(s->peer);
  auto& peer = *s->peer;
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(late->mu);
    return late->cv.wait_for(lock, kWait, pred);
  };

  // Every work message gets a thread at once: while the first task blocks,
  // the second starts, a ping is answered and a chat request is started.
  peer.SendText(R"({"type":"job.assign","job":{"id":"a"}})");
  peer.SendText(R"({"type":"job.assign","job":{"id":"b"}})");
  ASSERT_TRUE(waitFor([&] { return late->entered == 2; }));
  peer.SendPing("are you there");
  auto pong = peer.WaitForFrame(td::kOpPong, kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "are you there");
  peer.SendText(R"({"type":"realtime.chat.request","requestId":"r1"})");
  ASSERT_TRUE(chat_->WaitFinished(1, kWait));

  // The server closes; StartCtx returns without waiting for the tasks.
  peer.SendClose(1000, "bye");
  auto st = s->Wait();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("1000"), std::string::npos) << st.error().message();
  auto echo = peer.WaitForFrame(td::kOpClose, kWait);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->CloseCode(), 1000);

  // The next connection starts while the old tasks still run; their writes
  // fail and never reach it.
  auto next = Connect();
  ASSERT_TRUE(next->peer);
  {
    std::lock_guard lock(late->mu);
    late->open = true;
  }
  late->cv.notify_all();
  ASSERT_TRUE(waitFor([&] { return late->results.size() == 2; }));
  for (const auto& r : late->results) EXPECT_FALSE(r);
  EXPECT_EQ(peer.Messages().size(), 1u);
  next->peer->SendText(R"({"type":"hello.rejected"})");
  EXPECT_FALSE(next->Wait());
  EXPECT_EQ(next->peer->Messages().size(), 1u);
}

TEST_F(AgentTest, CancelClosesWithoutCloseFrame) {
  auto s = Connect();
  ASSERT_TRUE(s->peer);
  s->ctx->Cancel();
  EXPECT_FALSE(s->Wait());
  EXPECT_TRUE(s->peer->WaitForClosed(kWait));
  EXPECT_FALSE(s->peer->WaitForFrame(td::kOpClose, milliseconds(0)));
}

// The reader's wait misses everything on the socket (a fault of the
// platform's sockets): a connection the server drops still ends with the
// read's error, found by the wait's looking again; and one whose heartbeat
// meets a write that fails, with a server that stays silent and keeps the
// connection, ends at once with the write's error (the heartbeat's failed
// write shuts the connection down), which StartCtx returns.
TEST_F(AgentTest, MissedEndsAreFoundByLookingAgainAndByTheFailedWrite) {
  struct Case {
    const char* name;
    platform::SocketFaults faults;
    bool drop;  // the server drops the connection
    milliseconds heartbeat;
    const char* error_prefix;
  };
  const Case cases[] = {
      // (No heartbeat meanwhile, whose write could end it first.)
      {"dropped", {.miss_readiness = true}, true, kHeartbeatPeriod, "websocket: unexpected EOF"},
      {"failed heartbeat", {.miss_readiness = true, .fail_sends = true}, false, milliseconds(500),
       "websocket: write: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Connect(c.heartbeat);
    ASSERT_TRUE(s->peer);
    platform::SetSocketFaults(c.faults);
    if (c.drop) s->peer->Drop();
    const Status ended = s->Wait();
    platform::SetSocketFaults({});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message().rfind(c.error_prefix, 0), 0u) << ended.error().message();
    if (!c.drop) {
      EXPECT_TRUE(s->peer->WaitForClosed(kWait));
      EXPECT_EQ(s->peer->Messages().size(), 1u) << "only the greeting went out";
    }
  }
}

TEST_F(AgentTest, WritersBlockedByASilentServer) {
  // Each task writes `count` messages of `size` bytes and then records how
  // its last write went.
  struct Writers {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::string> outcomes;  // "ok" or the error text
  };
  auto w = std::make_shared<Writers>();
  auto s = Connect(kHeartbeatPeriod, [w](Agent& agent, json::Value job) {
    const int id = job["id"].get<int>();
    const int n = job["count"].get<int>();
    const auto size = job["size"].get<size_t>();
    {
      std::lock_guard lock(w->mu);
      ++w->started;
      w->cv.notify_all();
    }
    std::string outcome = "ok";
    for (int i = 0; i < n; ++i) {
      auto st = agent.send({{"type", "test.chunk"},
                            {"task", id},
                            {"seq", i},
                            {"pad", std::string(size, static_cast<char>('a' + id))}});
      if (!st) {
        outcome = st.error().message();
        break;
      }
    }
    std::lock_guard lock(w->mu);
    w->outcomes.push_back(outcome);
    w->cv.notify_all();
  });
  ASSERT_TRUE(s->peer);
  auto& peer = *s->peer;
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(w->mu);
    return w->cv.wait_for(lock, kWait, pred);
  };

  // Writers pile up behind one blocked write; once the server reads again,
  // every message arrives whole, none mixed with another, each task's in
  // its order.
  constexpr int kTasks = 4, kCount = 3;
  constexpr size_t kSize = 512 * 1024;
  peer.StopReading();
  for (int id = 0; id < kTasks; ++id) {
    peer.SendText(R"({"type":"job.assign","job":{"id":)" + std::to_string(id) +
                  R"(,"count":)" + std::to_string(kCount) + R"(,"size":)" +
                  std::to_string(kSize) + "}}");
  }
  ASSERT_TRUE(waitFor([&] { return w->started == kTasks; }));
  peer.ResumeReading();
  ASSERT_TRUE(waitFor([&] { return w->outcomes.size() == kTasks; }));
  ASSERT_TRUE(peer.WaitForMessages(1 + kTasks * kCount, kWait));
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u + kTasks * kCount);
  std::vector<int> next_seq(kTasks, 0);
  for (size_t i = 1; i < msgs.size(); ++i) {
    ASSERT_EQ(msgs[i].data.back(), '\n');
    auto m = json::Value::parse(msgs[i].data, nullptr, false);
    ASSERT_TRUE(m.is_object()) << "message " << i << " is not one whole JSON object";
    const int id = m["task"].get<int>();
    ASSERT_TRUE(id >= 0 && id < kTasks);
    EXPECT_EQ(m["seq"].get<int>(), next_seq[id]++);
    EXPECT_EQ(m["pad"], std::string(kSize, static_cast<char>('a' + id)));
  }
  for (const auto& o : w->outcomes) EXPECT_EQ(o, "ok");

  // Now the server stops reading for good and then drops the connection:
  // the blocked write and the writers waiting behind it all fail.
  peer.StopReading();
  for (int id = 0; id < kTasks; ++id) {
    peer.SendText(R"({"type":"job.assign","job":{"id":)" + std::to_string(id) +
                  R"(,"count":100000,"size":)" + std::to_string(kSize) + "}}");
  }
  ASSERT_TRUE(waitFor([&] { return w->started == 2 * kTasks; }));
  std::this_thread::sleep_for(milliseconds(200));  // let the socket buffers fill
  peer.Drop();
  EXPECT_FALSE(s->Wait());
  ASSERT_TRUE(waitFor([&] { return w->outcomes.size() == 2 * kTasks; }));
  for (size_t i = kTasks; i < w->outcomes.size(); ++i) EXPECT_NE(w->outcomes[i], "ok");
  EXPECT_FALSE(s->agent->send({{"type", "late"}}));
}

// A large message over a slow link holds the heartbeat behind it for as long
// as it takes to drain (a job's result over a slow uplink: minutes). The node
// is working all that while, and the bytes of the message leaving are its
// sign of life, though the heartbeat's beat goes stale. A server that stops
// reading holds the write without any progress: then the silence grows, as
// it does for a wedged loop. kQuiet stands for the watchdog's limit, scaled
// down with the heartbeat's period.
TEST_F(AgentTest, SlowWritesAreSignsOfLifeAndHeldOnesAreNot) {
  constexpr milliseconds kHeartbeat{100};
  constexpr milliseconds kQuiet{2000};
  constexpr milliseconds kWatch{4000};
  constexpr size_t kResultBytes = 16 << 20;
  // A small receive buffer at the server, so that its pace reaches the node
  // soon; read at about 800 KiB/s, the result takes some 20 s.
  td::ApiServerDouble::Options options;
  options.receive_buffer_bytes = 16 * 1024;
  auto server = td::ApiServerDouble::Start(options);
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
  sessions_ = 0;
  cfg_->Node.APIURL = server_->HTTPBase();

  struct Case {
    const char* name;
    bool reads_slowly;  // else the server stops reading
    bool live;          // what the node's sign of life must say during the hold
  };
  for (const Case& c : {Case{"slow reader", true, true}, Case{"stopped reader", false, false}}) {
    SCOPED_TRACE(c.name);
    auto s = Connect(kHeartbeat, [](Agent& agent, json::Value job) {
      (void)agent.send({{"type", "job.completed"},
                        {"jobId", job["id"]},
                        {"output", std::string(kResultBytes, 'r')}});
    });
    ASSERT_TRUE(s->peer);
    auto& peer = *s->peer;
    const auto heartbeats = [&] {
      int n = 0;
      for (const auto& m : peer.Messages()) n += m.data.find("node.heartbeat") != std::string::npos;
      return n;
    };
    ASSERT_TRUE(td::Eventually([&] { return heartbeats() >= 2; }, kWait));
    if (c.reads_slowly) {
      peer.ReadSlowly(8 * 1024, milliseconds(10));
    } else {
      peer.StopReading();
    }
    peer.SendText(R"({"type":"job.assign","job":{"id":"big"}})");
    // Held: no heartbeat gets through for a whole second.
    int seen = -1;
    ASSERT_TRUE(td::Eventually(
        [&] {
          const int now = heartbeats();
          if (now != seen) {
            seen = now;
            return false;
          }
          std::this_thread::sleep_for(milliseconds(1000));
          return heartbeats() == now;
        },
        kWait))
        << "the heartbeat was never held behind the result";

    const uint64_t bytes_before = peer.BytesReceived();
    milliseconds oldest{0};
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (std::chrono::steady_clock::now() < until) {
      oldest = std::max(oldest, std::chrono::duration_cast<milliseconds>(
                                    std::chrono::steady_clock::now() - node_->lastSignOfLife()));
      std::this_thread::sleep_for(milliseconds(50));
    }
    // Still held: the heartbeat's own beat is older than kQuiet by now.
    EXPECT_EQ(heartbeats(), seen);
    if (c.live) {
      EXPECT_GT(peer.BytesReceived(), bytes_before) << "the link did not move";
      EXPECT_LT(oldest, kQuiet) << "a slowly drained write was taken for silence";
      // The result arrives whole once the link is fast again, and the
      // heartbeats follow it.
      peer.ReadSlowly(0, milliseconds(0));
      ASSERT_TRUE(td::Eventually([&] { return heartbeats() > seen; }, kWait));
      bool whole = false;
      for (const auto& m : peer.Messages()) {
        whole = whole || (m.data.find("job.completed") != std::string::npos &&
                          m.data.size() > kResultBytes);
      }
      EXPECT_TRUE(whole);
    } else {
      EXPECT_EQ(peer.BytesReceived(), bytes_before);
      EXPECT_GE(oldest, kQuiet) << "a write without progress was taken for a sign of life";
    }
    s->ctx->Cancel();
    peer.Drop();
    EXPECT_FALSE(s->Wait());
  }
}

// Senders that queue behind a writer are written together by one of them:
// waiting senders (send) and senders that leave their messages (post, as the
// chat relay does) alike. Every message arrives once, whole, each sender's
// in its order; messages of one post stay together; after a failed write a
// post fails at once too.
TEST_F(AgentTest, QueuedSendersAreWrittenTogetherInOrder) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
  };
  auto d = std::make_shared<Done>();
  auto s = Connect(kHeartbeatPeriod, [d](Agent& agent, json::Value job) {
    const int id = job["id"].get<int>();
    const int n = job["count"].get<int>();
    {
      std::lock_guard lock(d->mu);
      ++d->started;
      d->cv.notify_all();
    }
    // Tasks of even id send one message at a time and wait for it; the
    // others post groups of three (one read of a backend's tokens).
    for (int i = 0; i < n;) {
      const auto message = [&](int seq) {
        return json::Value{{"type", "test.seq"}, {"task", id}, {"seq", seq},
                           {"pad", std::string(static_cast<size_t>(100 + 1000 * (seq % 7)), 'x')}};
      };
      if (id % 2 == 0) {
        EXPECT_TRUE(agent.send(message(i)));
        ++i;
      } else {
        std::vector<std::string> group;
        for (int k = 0; k < 3 && i < n; ++k, ++i) group.push_back(Agent::Encode(message(i)));
        EXPECT_TRUE(agent.post(group));
        EXPECT_TRUE(group.empty());
      }
    }
    std::lock_guard lock(d->mu);
    ++d->finished;
    d->cv.notify_all();
  });
  ASSERT_TRUE(s->peer);
  auto& peer = *s->peer;
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(d->mu);
    return d->cv.wait_for(lock, kWait, pred);
  };

  // The server stops reading first, so that the senders pile up behind a
  // blocked write and are combined once it reads again.
  constexpr int kTasks = 6, kCount = 300;
  peer.StopReading();
  for (int id = 0; id < kTasks; ++id) {
    peer.SendText(R"({"type":"job.assign","job":{"id":)" + std::to_string(id) +
                  R"(,"count":)" + std::to_string(kCount) + "}}");
  }
  ASSERT_TRUE(waitFor([&] { return d->started == kTasks; }));
  std::this_thread::sleep_for(milliseconds(100));  // orders events only
  peer.ResumeReading();
  ASSERT_TRUE(waitFor([&] { return d->finished == kTasks; }));
  // A post may return before its messages are written: the last of them
  // arrive soon after.
  ASSERT_TRUE(peer.WaitForMessages(1 + kTasks * kCount, kWait));
  const auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u + kTasks * kCount);
  std::vector<int> next_seq(kTasks, 0);
  for (size_t i = 1; i < msgs.size(); ++i) {
    ASSERT_EQ(msgs[i].data.back(), '\n');
    const auto m = json::Value::parse(msgs[i].data, nullptr, false);
    ASSERT_TRUE(m.is_object()) << "message " << i << " is not one whole JSON object";
    const int id = m["task"].get<int>();
    ASSERT_TRUE(id >= 0 && id < kTasks);
    const int seq = m["seq"].get<int>();
    ASSERT_EQ(seq, next_seq[id]++) << "task " << id;
    EXPECT_EQ(m["pad"].get<std::string>().size(), static_cast<size_t>(100 + 1000 * (seq % 7)));
    // The three messages of one post are never split by another sender's.
    if (id % 2 == 1 && seq % 3 != 0) {
      const auto prev = json::Value::parse(msgs[i - 1].data, nullptr, false);
      EXPECT_EQ(prev["task"], id) << "message " << i;
    }
  }

  // The connection breaks: the next write fails, and so does every later
  // send or post, at once.
  peer.Drop();
  EXPECT_FALSE(s->Wait());
  std::vector<std::string> late = {Agent::Encode({{"type", "late"}})};
  Status st = s->agent->send({{"type", "late"}});
  EXPECT_FALSE(st);
  EXPECT_FALSE(s->agent->post(late));
}

// A node reconnects for months: nothing of an ended connection may stay
// behind, not even the watcher of a signal that never fires.
TEST_F(AgentTest, ConnectionsLeaveNoThreadsBehind) {
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  // Warm up the server's own threads.
  {
    auto s = Connect(milliseconds(20));
    ASSERT_TRUE(s->peer);
    s->peer->SendText(R"({"type":"hello.rejected"})");
    EXPECT_FALSE(s->Wait());
  }
  // The warm-up's own thread may still be on its way out (slowly under an
  // emulator or on a busy machine): counted once the number holds still.
  size_t before = threads();
  for (int still = 0, i = 0; still < 10 && i < 500; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    const size_t now = threads();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  for (int i = 0; i < 5; ++i) {
    auto s = Connect(milliseconds(20));
    ASSERT_TRUE(s->peer);
    ASSERT_TRUE(s->peer->WaitForMessages(2, kWait));  // a heartbeat went out
    s->peer->SendText(R"({"type":"hello.rejected"})");
    EXPECT_FALSE(s->Wait());
  }
  // The thread that ran StartCtx may still be on its way out.
  for (int i = 0; i < 500 && threads() > before; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(threads(), before);
}

TEST_F(AgentTest, DialFailures) {
  const struct {
    std::string api_url;
    std::string error;  // whole text, or "" when only the prefix is known
  } cases[] = {
      {"", "dial: malformed ws or wss URL"},
      {"ftp://127.0.0.1:1", "dial: malformed ws or wss URL"},
      {"http://user:pw@127.0.0.1:1", "dial: malformed ws or wss URL"},
      {"http://127.0.0.1:" + std::to_string(td::UnusedLoopbackPort()), ""},
  };
  for (const auto& c : cases) {
    cfg_->Node.APIURL = c.api_url;
    auto st = Agent::New(cfg_)->Start();
    ASSERT_FALSE(st) << c.api_url;
    if (c.error.empty()) {
      EXPECT_EQ(st.error().message().rfind("dial: ", 0), 0u) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    ASSERT_NE(st.error().cause(), nullptr) << c.api_url;
    EXPECT_EQ("dial: " + st.error().cause()->message(), st.error().message());
  }
  EXPECT_TRUE(log_.Messages().empty());
}

}  // namespace
}  // namespace talvoro::agent

namespace talvoro::agent {
namespace {

// Once the node is stopping, pushed work is refused in its own final message
// and no handler starts; work already running is not touched; cancelling
// the connection's context then closes it with "going away".
TEST_F(AgentTest, StoppingNodeRefusesWorkAndClosesGoingAway) {
  grid_ = TaskRecorder::Make(/*gate_open=*/false);
  auto s = Connect();
  ASSERT_TRUE(s->peer);
  auto& peer = *s->peer;
  peer.SendText(R"({"type":"job.assign","job":{"id":"running"}})");
  ASSERT_TRUE(grid_->WaitStarted(1, kWait));

  node_->BeginStop();
  peer.SendText(R"({"type":"job.assign","job":{"id":"late"}})");
  peer.SendText(R"({"type":"job.assign","job":{"id":7}})");
  peer.SendText(R"({"type":"realtime.chat.request","requestId":"r1"})");
  ASSERT_TRUE(peer.WaitForMessages(4, kWait));
  const auto msgs = peer.Messages();
  EXPECT_EQ(msgs[1].data,
            R"({"errorMessage":"node is stopping","jobId":"late","type":"job.failed"})"
            "\n");
  EXPECT_EQ(msgs[2].data,
            R"({"errorMessage":"node is stopping","jobId":"","type":"job.failed"})"
            "\n");
  EXPECT_EQ(msgs[3].data,
            R"({"message":"node is stopping","requestId":"r1","type":"realtime.chat.error"})"
            "\n");
  EXPECT_EQ(grid_->Started().size(), 1u);
  EXPECT_EQ(chat_->Started().size(), 0u);
  EXPECT_EQ(node_->inFlight().jobs, 1);

  s->ctx->Cancel();
  auto close = peer.WaitForFrame(td::kOpClose, kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), 1001);
  EXPECT_FALSE(s->Wait());
  grid_->Open();
  ASSERT_TRUE(grid_->WaitFinished(1, kWait));
  EXPECT_TRUE(node_->WaitIdle(std::chrono::steady_clock::now() + kWait));
}

}  // namespace
}  // namespace talvoro::agent
