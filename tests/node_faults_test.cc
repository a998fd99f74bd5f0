// The built `talvoro-node start` meeting local faults, as its operator would:
// its configuration file truncated, replaced or removed while it runs, and
// too few file descriptors for the work that arrives. It must never crash or
// hang, must report what fails in the failure's own messages, serve again
// once the fault is over, and hold no more descriptors or threads afterwards
// than before.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"
#include "tests/support/proc_counts.h"
#include "tests/support/search_path.h"

// The asan preset builds with UBSan too, whose check of a virtual call's
// object reads the object's type through a pipe it opens for the purpose: in
// a process without a free descriptor that check reports a false error and
// ends the node.
#if defined(__SANITIZE_ADDRESS__)
#define TALVORO_UBSAN_NEEDS_DESCRIPTORS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVORO_UBSAN_NEEDS_DESCRIPTORS 1
#endif
#endif

namespace {

namespace td = talvoro::testing;
namespace chat = talvoro::testing::chat;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::LogMessages;
using talvoro::testing::Outcome;
using talvoro::testing::Program;
using talvoro::testing::ProgramOptions;
using talvoro::testing::ReadAll;
using talvoro::testing::RunProgram;
using talvoro::testing::TempDir;
using talvoro::testing::kStamp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWait{60000};

std::vector<Json> Parsed(const std::shared_ptr<td::Peer>& peer) {
  std::vector<Json> out;
  for (const auto& m : peer->Messages()) out.push_back(Json::parse(m.data, nullptr, false));
  return out;
}

class NodeFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    work_ = dir_.path() / "work";
    config_path_ = (dir_.path() / "talvoro-node.yaml").string();
    log_path_ = dir_.path() / "node.log";
  }

  // The node is killed and what it wrote recorded.
  void TearDown() override { node_.reset(); }

  // A configuration file's text.
  static std::string ConfigText(const std::string& api, const std::string& id,
                                const std::string& key, const std::string& work,
                                const std::string& realtime = "") {
    return "node:\n    name: box-" + id + "\n    apiUrl: " + api + "\n    nodeId: " + id +
           "\n    nodeKey: " + key + "\n    modes: [grid, realtime]\n    maxConcurrentJobs: 8\n" +
           "    workingDir: " + work + "\n" + realtime;
  }

  // Starts `talvoro-node start` with the fake docker first on PATH.
  void StartNode() {
    node_ = std::make_unique<Program>(ProgramOptions{
        .args = {"start", "--config", config_path_},
        .cwd = dir_.path(),
        .env = {{"PATH", td::FakeDockerSearchPath()}},
        .out = log_path_,
        .err = log_path_});
    pid_ = node_->pid();
    ASSERT_GT(pid_, 0);
  }

  // The index-th connection, once the node has greeted on it and logged
  // that it is connected (its threads are all up then).
  std::shared_ptr<td::Peer> Connection(size_t index) {
    auto peer = server_->WaitForPeer(index, kWait);
    if (!peer || !peer->WaitForMessages(1, kWait)) return nullptr;
    const bool logged = Eventually([&] {
      size_t n = 0;
      for (const auto& line : LogMessages(ReadAll(log_path_))) n += line.rfind("connected as node", 0) == 0;
      return n > index;
    });
    return logged ? peer : nullptr;
  }

  bool Alive() { return node_ && node_->Running(); }

  TempDir dir_;
  std::unique_ptr<td::ApiServerDouble> server_;
  fs::path work_;
  std::string config_path_;
  fs::path log_path_;
  std::unique_ptr<Program> node_;
  pid_t pid_ = -1;
};

// The node loads its file once. Truncated, cut short, replaced by another
// node's file or removed while the node runs: the node serves on with what
// it loaded, and comes back after a dropped connection to the loaded address
// with the loaded identity; `status` reads the file as it is now.
TEST_F(NodeFaultTest, ConfigFileChangedWhileRunning) {
  auto other = td::ApiServerDouble::Start();
  ASSERT_TRUE(other) << other.error().message();
  const std::string original = ConfigText(server_->HTTPBase(), "n-1", "key-1", work_.string());
  dir_.Write("talvoro-node.yaml", original);
  StartNode();
  auto peer = Connection(0);
  ASSERT_TRUE(peer);
  const size_t fds = td::OpenFds(pid_);
  const size_t threads = td::Threads(pid_);

  const std::string replacement = ConfigText((*other)->HTTPBase(), "n-2", "key-2",
                                             (dir_.path() / "work2").string());
  const struct {
    const char* what;
    std::function<void()> change;
    int status_exit;
    std::string status_out;
    std::string status_err;  // a pattern of its log line
  } changes[] = {
      {"truncated to nothing", [&] { fs::resize_file(config_path_, 0); }, 0,
       "node \"\" id= api= modes=[]\n", ""},
      // In the middle of the modes list.
      {"cut short", [&] {
         dir_.Write("talvoro-node.yaml", original.substr(0, original.find("realtime]")));
       },
       1, "", kStamp + R"(yaml: line \d+: [^\n]+\n)"},
      // Written aside and renamed over it, as editors and tools do.
      {"replaced by another node's file", [&] {
         dir_.Write("new.yaml", replacement);
         fs::rename(dir_.path() / "new.yaml", config_path_);
       },
       0, "node \"box-n-2\" id=n-2 api=" + (*other)->HTTPBase() + " modes=[grid realtime]\n", ""},
      {"removed", [&] { fs::remove(config_path_); }, 1, "",
       kStamp + "open " + config_path_ + ": No such file or directory\n"},
  };
  size_t connection = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.change();
    const Outcome status = RunProgram({"status", "--config", config_path_});
    EXPECT_EQ(status.exit, c.status_exit);
    EXPECT_EQ(status.out, c.status_out);
    EXPECT_TRUE(std::regex_match(status.err, std::regex(c.status_err))) << status.err;

    // A job runs in the loaded working directory.
    const std::string id = "job-" + std::to_string(connection);
    const fs::path args = dir_.path() / (id + ".args");
    peer->SendText(Json({{"type", "job.assign"},
                         {"job", {{"id", id}, {"type", "echo.v1"}, {"inputJson", {{"argsTo", args}}}}}})
                       .dump());
    ASSERT_TRUE(Eventually([&] {
      for (const auto& m : Parsed(peer)) {
        if (m.value("jobId", "") == id && m.value("type", "") == "job.completed") return true;
      }
      return false;
    }));
    const Json argv = Json::parse(ReadAll(args), nullptr, false);
    ASSERT_TRUE(argv.is_array() && argv.size() == 22u) << argv;
    EXPECT_EQ(argv[16], (work_ / id).string() + ":/job");

    // Dropped, it comes back to the loaded address with the loaded identity.
    peer->Drop();
    peer = Connection(++connection);
    ASSERT_TRUE(peer);
    const Json hello = Parsed(peer)[0];
    EXPECT_EQ(hello["nodeId"], "n-1");
    EXPECT_EQ(hello["nodeKey"], "key-1");
  }
  EXPECT_EQ((*other)->ConnectionCount(), 0u);
  EXPECT_TRUE(Alive());
  EXPECT_FALSE(fs::exists(dir_.path() / "work2"));
  // Connections and jobs came and went; what the node holds did not grow.
  EXPECT_TRUE(Eventually([&] { return td::OpenFds(pid_) <= fds; }))
      << td::OpenFds(pid_) << " descriptors open, " << fds << " at the first connection";
  EXPECT_TRUE(Eventually([&] { return td::Threads(pid_) <= threads; }))
      << td::Threads(pid_) << " threads, " << threads << " at the first connection";
  for (const auto& line : LogMessages(ReadAll(log_path_))) {
    EXPECT_TRUE(std::regex_match(line, std::regex("connected as node n-1|job job-\\d completed|"
                                                  "agent stopped: .* \u2014 reconnecting in 5s")))
        << line;
  }
}

// Too few file descriptors while jobs and chats arrive in a burst: the node
// runs with a descriptor limit a few above what it holds at rest, as a
// tightly set service limit or a busy machine would leave it. Work that
// cannot get a descriptor fails with its own error message; the connection,
// dropped while the burst holds every descriptor, comes back; nothing
// crashes or hangs, and once the burst is over the node serves jobs and chats
// again, holding no more than it held before.
TEST_F(NodeFaultTest, RunsOutOfFileDescriptors) {
#ifdef TALVORO_UBSAN_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "built with UBSan, whose vptr check opens a pipe for each new type it "
                  "meets: a node out of descriptors would end on a false report";
#endif
  // During the burst each answer starts at once and ends seconds later, so
  // that the chats that got through hold their descriptors meanwhile.
  const auto answer = [](std::chrono::milliseconds rest_after) {
    return [rest_after](const td::HttpRequest& request) {
      if (request.method == "GET") {
        td::HttpResponse models;
        models.body = R"({"data":[{"id":"m"}]})";
        return models;
      }
      return chat::Streamed({{std::chrono::milliseconds(0),
                              chat::Event(chat::RoleChunk()) + chat::Event(chat::TokenChunk("Hel"))},
                             {rest_after, chat::Event(chat::TokenChunk("lo")) + chat::Event("[DONE]")}});
    };
  };
  auto backend = td::HttpDouble::Start(answer(std::chrono::milliseconds(12000)));
  ASSERT_TRUE(backend) << backend.error().message();
  dir_.Write("talvoro-node.yaml",
             ConfigText(server_->HTTPBase(), "n-1", "key-1", work_.string(),
                        "realtime:\n    enabled: true\n    baseUrl: " + (*backend)->URL() +
                            "\n    apiKey: \"\"\n    models: [m]\n"));
  StartNode();
  auto peer = Connection(0);
  ASSERT_TRUE(peer);
  const size_t fds = td::OpenFds(pid_);
  const size_t threads = td::Threads(pid_);

  // The limit leaves kRoom descriptor numbers free below it (new descriptors
  // take the lowest free number and must stay below the limit): enough for a
  // job and a chat at once, far too few for the burst.
  constexpr int kRoom = 8;
  std::set<int> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
    used.insert(std::stoi(e.path().filename().string()));
  }
  rlim_t limit = 0;
  for (int free = 0; free < kRoom; ++limit) free += used.count(static_cast<int>(limit)) == 0;
  const rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // The burst: jobs that run for seconds, chats that stream for seconds.
  constexpr int kEach = 12;
  for (int i = 0; i < kEach; ++i) {
    peer->SendText(Json({{"type", "job.assign"},
                         {"job", {{"id", "j" + std::to_string(i)}, {"type", "echo.v1"},
                                  {"inputJson", {{"sleepSeconds", 12}}}}}})
                       .dump());
    peer->SendText(Json({{"type", "realtime.chat.request"}, {"requestId", "c" + std::to_string(i)},
                         {"model", "m"}, {"messages", Json::array()}})
                       .dump());
  }
  // Each piece of work either failed, saying why, or got going: a job
  // started, a chat streaming. (With the room given, far fewer than the 8
  // job slots can get going, so no job waits for a slot.)
  std::vector<Json> failures;
  ASSERT_TRUE(Eventually([&] {
    std::set<std::string> settled;
    failures.clear();
    for (const auto& m : Parsed(peer)) {
      const std::string type = m.value("type", "");
      if (type == "job.failed" || type == "realtime.chat.error") failures.push_back(m);
      if (type == "job.failed" || type == "job.started") settled.insert(m.value("jobId", ""));
      if (type.rfind("realtime.chat.", 0) == 0) settled.insert(m.value("requestId", ""));
    }
    return settled.size() == 2 * kEach;
  })) << ReadAll(log_path_);
  EXPECT_FALSE(failures.empty()) << "the limit did not bite: the test shows nothing";
  for (const auto& m : failures) {
    if (m["type"] == "job.failed") {
      EXPECT_NE(m.value("errorMessage", "").find("Too many open files"), std::string::npos) << m;
    } else {
      EXPECT_EQ(m.value("message", "").rfind("backend unreachable: ", 0), 0u) << m;
    }
  }

  // The connection ends while the burst holds the descriptors; the node
  // comes back, once a descriptor is free for the dial.
  peer->Drop();
  peer = Connection(1);
  ASSERT_TRUE(peer) << ReadAll(log_path_);

  // The burst is over: the node serves a job and then a chat again, with the
  // limit still in force.
  ASSERT_TRUE(Eventually([&] {
    return td::ChildrenOf(pid_, ":/job").empty() && fs::is_empty(work_);
  })) << "jobs still running or their directories left";
  (*backend)->SetHandler(answer(std::chrono::milliseconds(0)));
  const auto serve = [&](const Json& msg, const std::string& id, size_t replies) {
    peer->SendText(msg.dump());
    std::vector<std::string> got;
    Eventually([&] {
      got.clear();
      for (const auto& m : Parsed(peer)) {
        if (m.value("jobId", "") != id && m.value("requestId", "") != id) continue;
        got.push_back(m.value("type", "") + " " + m.value("text", m.value("errorMessage", m.value("message", ""))));
      }
      return got.size() >= replies;
    });
    return got;
  };
  EXPECT_EQ(serve({{"type", "job.assign"}, {"job", {{"id", "after"}, {"type", "echo.v1"}}}}, "after", 3),
            (std::vector<std::string>{"job.accepted ", "job.started ", "job.completed "}));
  EXPECT_EQ(serve({{"type", "realtime.chat.request"}, {"requestId", "after-chat"}, {"model", "m"},
                   {"messages", Json::array()}},
                  "after-chat", 3),
            (std::vector<std::string>{"realtime.chat.token Hel", "realtime.chat.token lo",
                                      "realtime.chat.done "}));

  EXPECT_TRUE(Alive());
  EXPECT_TRUE(Eventually([&] { return td::OpenFds(pid_) <= fds; }))
      << td::OpenFds(pid_) << " descriptors open, " << fds << " before the burst";
  EXPECT_TRUE(Eventually([&] { return td::Threads(pid_) <= threads; }))
      << td::Threads(pid_) << " threads, " << threads << " before the burst";
  for (const auto& line : LogMessages(ReadAll(log_path_))) {
    EXPECT_TRUE(std::regex_match(line, std::regex("connected as node n-1|job \\w+ completed|"
                                                  "agent stopped: .* \u2014 reconnecting in 5s|"
                                                  // Model discovery that found no descriptor.
                                                  "realtime: backend .* unreachable .*")))
        << line;
  }
}

}  // namespace
