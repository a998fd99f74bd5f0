// Helpers shared by the agent's tests: log capture, a recorder for the work
// the agent hands to its tasks, and the fixture of the grid job tests (unit,
// local faults, real engine).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/log/log.h"
#include "tests/support/api_server_double.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_counts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/search_path.h"
#include "tests/support/secrets.h"
#include "tests/support/temp_dir.h"

namespace talvoro::agent::testutil {

// Sends log lines to a temporary file for the lifetime of the object, and
// then to the suite's output record (tests/support/secrets.h).
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    if (file_ != nullptr) logging::SetOutputFdForTest(fileno(file_));
  }
  ~LogCapture() {
    logging::SetOutputFdForTest(2);
    ::talvoro::testing::RecordOutput("log", Text());
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return file_ != nullptr; }

  // Everything logged so far.
  std::string Text() const {
    std::string out;
    if (file_ == nullptr) return out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // The messages of the lines, without the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Messages() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
      lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
      start = end + 1;
    }
    return lines;
  }

 private:
  std::FILE* file_;
};

using ::talvoro::testing::TempDir;

// Records what the agent hands to a task. While the gate is closed every
// task blocks inside, which shows that the reader does not wait for it.
class TaskRecorder : public std::enable_shared_from_this<TaskRecorder> {
 public:
  static std::shared_ptr<TaskRecorder> Make(bool gate_open = true) {
    auto r = std::make_shared<TaskRecorder>();
    r->open_ = gate_open;
    return r;
  }

  // A work handler for Agent::Options; it keeps the recorder alive.
  Agent::Handler AsHandler() {
    return [self = shared_from_this()](Agent&, json::Value v) { self->Run(std::move(v)); };
  }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  bool WaitStarted(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
  }
  std::vector<json::Value> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  void Run(json::Value v) {
    std::unique_lock lock(mu_);
    started_.push_back(std::move(v));
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    ++finished_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<json::Value> started_;
  size_t finished_ = 0;
};

// A real agent connected to the API server stand-in, for the grid job
// tests: the test puts its `docker` first on PATH (FirstOnPath), starts the
// server (StartServer), connects (Connect), assigns jobs and reads what the
// server received about them. What the process holds once it is connected
// is the yardstick of ExpectNothingLeft.
class JobAgentTest : public ::testing::Test {
 protected:
  void TearDown() override { Disconnect(); }

  // dir goes first on PATH (the machine's after it, for the tests' own
  // scripts that stand in for docker); the fake docker records to
  // docker.log and keeps its containers in engine/.
  void FirstOnPath(const std::string& dir) {
    env_.Set("PATH", talvoro::testing::MachineSearchPath({dir}));
    env_.Set("FAKE_DOCKER_LOG", (tmp_.path() / "docker.log").string());
    env_.Set("FAKE_DOCKER_STATE", (tmp_.path() / "engine").string());
  }

  // The server, and the configuration of a node that works in tmp/work.
  void StartServer(const std::string& node_id, int max_jobs) {
    ASSERT_TRUE(log_.ok());
    ASSERT_FALSE(tmp_.path().empty());
    auto server = ::talvoro::testing::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    work_ = tmp_.path() / "work";
    cfg_ = std::make_shared<config::Config>();
    cfg_->Node.APIURL = server_->HTTPBase();
    cfg_->Node.NodeID = node_id;
    cfg_->Node.MaxConcurrentJobs = max_jobs;
    cfg_->Node.WorkingDir = work_.string();
  }

  // A new agent on the next connection, once it has greeted and logged that
  // it is connected (its heartbeat runs: its threads are all up).
  void Connect() {
    agent_ = Agent::New(cfg_, node_);
    ctx_ = std::make_shared<Context>();
    result_ = std::async(std::launch::async,
                         [agent = agent_, ctx = ctx_] { return agent->StartCtx(ctx); });
    peer_ = server_->WaitForPeer(peers_++, kJobWait);
    ASSERT_TRUE(peer_) << "no connection";
    ASSERT_TRUE(peer_->WaitForMessages(1, kJobWait)) << "no greeting";
    const std::size_t logged = peers_;
    ASSERT_TRUE(::talvoro::testing::Eventually([&] { return Connections() >= logged; }))
        << log_.Text();
    fds_ = ::talvoro::testing::OpenFds();
    threads_ = ::talvoro::testing::Threads();
  }

  // Ends the agent (its jobs run on).
  void Disconnect() {
    if (!result_.valid()) return;
    ctx_->Cancel();
    if (peer_) peer_->Drop();
    result_.wait();
  }

  void Assign(const json::Value& job) {
    peer_->SendText(json::Write({{"type", "job.assign"}, {"job", job}}));
  }
  // An echo.v1 job.
  void Assign(const std::string& id, const json::Value& input) {
    Assign({{"id", id}, {"type", "echo.v1"}, {"inputJson", input}});
  }

  // The messages about jobs so far, as sent (greeting and heartbeats left
  // out), and parsed.
  std::vector<std::string> RawJobMessages() const {
    std::vector<std::string> out;
    for (const auto& m : peer_->Messages()) {
      auto v = json::Value::parse(m.data, nullptr, false);
      const std::string type = v.is_object() ? v.value("type", "") : "";
      if (type.rfind("job.", 0) == 0) out.push_back(m.data);
    }
    return out;
  }
  std::vector<json::Value> JobMessages() const {
    std::vector<json::Value> out;
    for (const auto& m : RawJobMessages()) out.push_back(json::Value::parse(m));
    return out;
  }

  // The messages about job id so far.
  std::vector<json::Value> Messages(const std::string& id) const {
    std::vector<json::Value> out;
    for (const auto& m : JobMessages()) {
      if (m.value("jobId", "\x01") == id) out.push_back(m);
    }
    return out;
  }
  // Waits for the final message of job id (job.completed or job.failed).
  std::optional<json::Value> Final(const std::string& id) const {
    std::optional<json::Value> found;
    ::talvoro::testing::Eventually([&] {
      for (const auto& m : Messages(id)) {
        const std::string type = m["type"];
        if (type == "job.completed" || type == "job.failed") found = m;
      }
      return found.has_value();
    });
    return found;
  }
  // Every message about job id once its final one has arrived (those so
  // far when it did not within the wait).
  std::vector<json::Value> FinalMessages(const std::string& id) const {
    Final(id);
    return Messages(id);
  }

  // "type" or "type: errorMessage" of every message about job id so far, in
  // order; FinalTrace once its final one has arrived.
  std::vector<std::string> Trace(const std::string& id) const { return Lines(Messages(id)); }
  std::vector<std::string> FinalTrace(const std::string& id) const {
    return Lines(FinalMessages(id));
  }

  // No job directory, no descriptor, no thread, no `docker` process and no
  // job waiting for a slot is left once the jobs have ended.
  void ExpectNothingLeft() {
    namespace td = ::talvoro::testing;
    EXPECT_TRUE(td::Eventually([&] { return JobDirectories().empty(); }))
        << "job directories left behind";
    EXPECT_TRUE(td::Eventually([&] { return td::OpenFds() <= fds_; }))
        << td::OpenFds() << " descriptors open, " << fds_ << " before the jobs";
    EXPECT_TRUE(td::Eventually([&] { return td::Threads() <= threads_; }))
        << td::Threads() << " threads, " << threads_ << " before the jobs";
    EXPECT_TRUE(td::Eventually([&] { return td::ChildrenOf(0, ":/job").empty(); }))
        << "a docker process is still running";
    if (agent_) {
      EXPECT_EQ(agent_->sem().waiting(), 0u);
    }
  }

  // The entries of the working directory, sorted.
  std::vector<std::string> JobDirectories() const {
    return ::talvoro::testing::Entries(work_);
  }

  std::string Dir(const std::string& id) const { return (work_ / id).string(); }

  static constexpr std::chrono::milliseconds kJobWait{120000};

  LogCapture log_;
  TempDir tmp_;
  ::talvoro::testing::ScopedEnv env_;
  std::filesystem::path work_;
  std::unique_ptr<::talvoro::testing::ApiServerDouble> server_;
  std::shared_ptr<config::Config> cfg_;
  // What outlives the agents of one test: claims, work in flight, the stop.
  std::shared_ptr<Node> node_ = std::make_shared<Node>();
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<Context> ctx_;
  std::future<Status> result_;
  std::shared_ptr<::talvoro::testing::Peer> peer_;
  std::size_t peers_ = 0;
  std::size_t fds_ = 0;
  std::size_t threads_ = 0;

 private:
  // "connected as node" lines logged so far.
  std::size_t Connections() const {
    std::size_t n = 0;
    for (const auto& m : log_.Messages()) n += m.rfind("connected as node", 0) == 0;
    return n;
  }
  static std::vector<std::string> Lines(const std::vector<json::Value>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
      std::string line = m["type"];
      if (m.contains("errorMessage")) line += ": " + m["errorMessage"].get<std::string>();
      lines.push_back(line);
    }
    return lines;
  }
};

}  // namespace talvoro::agent::testutil
