// Soak: the real `talvoro-node start` for minutes against an API server that
// drops it every few seconds while grid jobs and chats run, with its file
// descriptors, threads and resident memory sampled from /proc all along.
//
// Opt-in, since it takes minutes: TALVORO_SOAK_TEST=1 runs it (otherwise it
// skips); TALVORO_SOAK_SECONDS sets the length of the loaded phase (default
// 300); TALVORO_SOAK_CSV names a file for every sample.
//
// The set-up is the node as an operator runs it: its own process, a
// configuration file, `docker` found on PATH (the fake one of tests/support,
// so that hundreds of jobs cost seconds, not an engine's minutes), a
// realtime backend on loopback (the scripted HTTP double) and the API server
// stand-in of the tests, which scripts every connection:
//
//   each connection:  greeting; then two refused jobs, a job that completes,
//                     one whose worker fails, one that outlives the
//                     connection, one that meets its deadline (its container
//                     is then looked up and removed); a chat that completes,
//                     one still streaming when the connection drops, one the
//                     backend refuses with 500 and one whose stream breaks
//                     off; once the short ones have reported and at least 3 s
//                     have passed, the server drops the TCP connection. The
//                     node pauses 5 s and comes back: a new connection about
//                     every 8-9 s. The work that outlives a connection (6 s
//                     at most) ends within the pause, so every connection
//                     starts from the same state and its figures compare.
//
// What "flat" means here, in numbers (the constants below):
//   - Idle, before and after: once the node is connected and nothing of any
//     earlier connection runs any more (no child process, no job directory,
//     no backend stream open), its descriptors and threads are counted after
//     the warm-up and again at the very end. The counts must be equal, and
//     resident memory may be at most kRssMarginKiB higher.
//   - Under load: every loaded connection has a trough (the least of its
//     samples: in the pause after the drop, when its work has ended) and a
//     peak (the most, while its jobs and chats run). The loaded connections
//     are cut into thirds in order. The median trough of the last third must
//     equal that of the first in descriptors and threads; the median peak may
//     exceed the first third's by at most kPeakMargin (how many jobs and
//     chats overlap at the moment of a sample varies a little); resident
//     memory, trough and peak, by at most kRssMarginKiB. A leak of one
//     descriptor or thread per connection moves the troughs by a dozen
//     between the thirds of a five-minute run.
// Resident memory is not judged in sanitizer builds, whose allocators hold
// freed memory back on purpose (descriptors and threads still are).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/support/proc_counts.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"
#include "tests/support/search_path.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALVORO_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALVORO_SOAK_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPeakMargin = 4;
constexpr long kRssMarginKiB = 2048;
#ifdef TALVORO_SOAK_SANITIZED
constexpr bool kJudgeRss = false;
#else
constexpr bool kJudgeRss = true;
#endif

constexpr int kWarmupConnections = 2;
constexpr int kMinLoadedConnections = 9;  // three per third at least
constexpr auto kMinConnectionLife = 3s;
constexpr auto kWait = 60s;  // for anything the node should do in a second or two
constexpr auto kSampleEvery = 100ms;

// --- /proc --------------------------------------------------------------------

struct Usage {
  int fds = -1;
  int threads = -1;
  long rss_kib = -1;
};

std::optional<Usage> ReadUsage(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  // 0 once the process is gone.
  u.fds = static_cast<int>(td::OpenFds(pid));
  if (u.fds == 0) u.fds = -1;
  if (u.fds < 0 || u.threads < 0 || u.rss_kib < 0) return std::nullopt;
  return u;
}

// Processes whose parent is pid (the node's docker clients).
int CountChildren(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++n;
  }
  return n;
}

// --- Sampling -----------------------------------------------------------------

enum class Phase { kWarmup, kIdleBefore, kLoad, kIdleAfter };

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kWarmup: return "warmup";
    case Phase::kIdleBefore: return "idle-before";
    case Phase::kLoad: return "load";
    case Phase::kIdleAfter: return "idle-after";
  }
  return "?";
}

struct Sample {
  double seconds;  // since the node started
  int connection;
  Phase phase;
  Usage usage;
};

// Reads the node's figures every kSampleEvery on a thread of its own.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), start_(Clock::now()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sampler() { Stop(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Set(Phase phase, int connection) {
    std::lock_guard lock(mu_);
    phase_ = phase;
    connection_ = connection;
  }
  std::vector<Sample> Samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  void Run() {
    while (!stop_) {
      if (auto u = ReadUsage(pid_)) {
        const double t = std::chrono::duration<double>(Clock::now() - start_).count();
        std::lock_guard lock(mu_);
        samples_.push_back({t, connection_, phase_, *u});
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
  }

  const pid_t pid_;
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Phase phase_ = Phase::kWarmup;
  int connection_ = 0;
  std::vector<Sample> samples_;
  std::thread thread_;
};

struct Stats {
  size_t count = 0;
  Usage min{1 << 30, 1 << 30, 1L << 40};
  Usage max{0, 0, 0};
};

Stats Summarise(const std::vector<Sample>& samples) {
  Stats s;
  for (const Sample& x : samples) {
    ++s.count;
    s.min.fds = std::min(s.min.fds, x.usage.fds);
    s.min.threads = std::min(s.min.threads, x.usage.threads);
    s.min.rss_kib = std::min(s.min.rss_kib, x.usage.rss_kib);
    s.max.fds = std::max(s.max.fds, x.usage.fds);
    s.max.threads = std::max(s.max.threads, x.usage.threads);
    s.max.rss_kib = std::max(s.max.rss_kib, x.usage.rss_kib);
  }
  return s;
}

// The medians of the troughs and of the peaks of connections [from, to).
struct Medians {
  Usage trough;
  Usage peak;
};

Medians MediansOf(const std::vector<Stats>& per_connection, size_t from, size_t to) {
  const auto median = [&](auto field) {
    std::vector<long> v;
    for (size_t i = from; i < to; ++i) v.push_back(field(per_connection[i]));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Medians m;
  m.trough.fds = static_cast<int>(median([](const Stats& s) { return s.min.fds; }));
  m.trough.threads = static_cast<int>(median([](const Stats& s) { return s.min.threads; }));
  m.trough.rss_kib = median([](const Stats& s) { return s.min.rss_kib; });
  m.peak.fds = static_cast<int>(median([](const Stats& s) { return s.max.fds; }));
  m.peak.threads = static_cast<int>(median([](const Stats& s) { return s.max.threads; }));
  m.peak.rss_kib = median([](const Stats& s) { return s.max.rss_kib; });
  return m;
}

std::string Describe(const Usage& u) {
  return "fds " + std::to_string(u.fds) + ", threads " + std::to_string(u.threads) + ", rss " +
         std::to_string(u.rss_kib) + " KiB";
}

std::string Describe(const Medians& m) {
  return "median trough " + Describe(m.trough) + "; median peak " + Describe(m.peak);
}

std::string Describe(const Stats& s) {
  char line[160];
  std::snprintf(line, sizeof line, "fds %d-%d, threads %d-%d, rss %ld-%ld KiB (%zu samples)",
                s.min.fds, s.max.fds, s.min.threads, s.max.threads, s.min.rss_kib,
                s.max.rss_kib, s.count);
  return line;
}

// --- The chat backend ---------------------------------------------------------

// The answer of each chat request follows from its last message's content.
class Backend {
 public:
  // One every 400 ms: 6 s, past the drop and within the node's pause.
  static constexpr int kSlowTokens = 15;

  Backend() {
    auto started = td::HttpDouble::Start([this](const td::HttpRequest& r) { return Answer(r); });
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    server_ = std::move(*started);
  }
  bool ok() const { return server_ != nullptr; }
  std::string BaseURL() const { return server_->URL() + "/v1"; }
  // Streams begun and not yet sent whole.
  int Open() const { return open_; }

  static std::vector<std::string> QuickTokens() {
    return {"The", " node", " stays", " flat", "."};
  }

 private:
  td::HttpResponse Answer(const td::HttpRequest& r) {
    if (r.target == "/v1/models") {
      td::HttpResponse a;
      a.body = R"({"object":"list","data":[{"id":"soak-model","object":"model"}]})";
      return a;
    }
    const Json body = Json::parse(r.body, nullptr, false);
    std::string what;
    if (body.is_object() && body["messages"].is_array() && !body["messages"].empty()) {
      what = body["messages"].back().value("content", "");
    }
    if (what == "error") {
      td::HttpResponse a;
      a.status = 500;
      a.body = "model crashed";
      return a;
    }
    std::vector<td::HttpChunk> pieces;
    bool break_off = false;
    if (what == "slow") {
      pieces.push_back({0ms, td::chat::Event(td::chat::RoleChunk())});
      for (int i = 0; i < kSlowTokens; ++i) {
        pieces.push_back({400ms, td::chat::Event(td::chat::TokenChunk(" slow" + std::to_string(i)))});
      }
      pieces.push_back({0ms, td::chat::Event("[DONE]")});
    } else if (what == "broken") {
      pieces = td::chat::Split(td::chat::Event(td::chat::TokenChunk("cut")) +
                                   td::chat::Event(td::chat::TokenChunk(" short")),
                               20, 10ms);
      break_off = true;
    } else {
      pieces = td::chat::Split(td::chat::Answer(QuickTokens()), 64, 20ms);
    }
    td::HttpResponse a = td::chat::Streamed(pieces);
    a.break_off = break_off;
    const size_t last = pieces.size() - 1;
    ++open_;
    a.on_chunk_sent = [this, last](size_t i) {
      if (i == last) --open_;
    };
    return a;
  }

  std::atomic<int> open_{0};
  std::unique_ptr<td::HttpDouble> server_;
};

// --- One connection as the server plays it ------------------------------------

std::vector<Json> Decoded(const td::Peer& peer) {
  std::vector<Json> out;
  for (const auto& m : peer.Messages()) {
    Json v = Json::parse(m.data, nullptr, false);
    if (v.is_object()) out.push_back(std::move(v));
  }
  return out;
}

// The messages of one connection that carry key == id.
std::vector<Json> About(const std::vector<Json>& msgs, const char* key, const std::string& id) {
  std::vector<Json> out;
  for (const Json& m : msgs) {
    if (m.contains(key) && m[key] == id) out.push_back(m);
  }
  return out;
}

std::string LastType(const std::vector<Json>& msgs) {
  return msgs.empty() ? "" : msgs.back().value("type", "");
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* on = std::getenv("TALVORO_SOAK_TEST");
    if (on == nullptr || std::string(on) != "1") {
      GTEST_SKIP() << "runs for minutes; set TALVORO_SOAK_TEST=1 to run it";
    }
    if (const char* s = std::getenv("TALVORO_SOAK_SECONDS")) load_seconds_ = std::atoi(s);
    ASSERT_GE(load_seconds_, 30) << "TALVORO_SOAK_SECONDS";
    // ctest names the build directory; run by hand, it is the parent of
    // this program's directory. Set before any thread starts (setenv).
    if (std::getenv("TALVORO_TEST_BIN_DIR") == nullptr) {
      const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
      ::setenv("TALVORO_TEST_BIN_DIR", build.c_str(), 1);
    }

    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    backend_ = std::make_unique<Backend>();
    ASSERT_TRUE(backend_->ok());

    work_ = tmp_.path() / "work";
    const std::string config = tmp_.Write("talvoro-node.yaml", R"(node:
    name: soak
    apiUrl: )" + server_->HTTPBase() + R"(
    nodeId: soak-node
    nodeKey: soak-node-key
    modes:
        - grid
        - realtime
    maxConcurrentJobs: 2
    workingDir: )" + work_.string() + R"(
    limits:
        maxJobSeconds: 3
realtime:
    enabled: true
    provider: openai_compatible
    baseUrl: )" + backend_->BaseURL() + R"(
    apiKey: soak-backend-key
)");

    const fs::path fake_docker_dir = td::FakeDockerDir();
    ASSERT_TRUE(fs::exists(fake_docker_dir / "docker")) << fake_docker_dir;

    stderr_path_ = tmp_.path() / "node.stderr";
    program_ = std::make_unique<td::Program>(td::ProgramOptions{
        .args = {"start", "--config", config},
        .cwd = tmp_.path(),
        .env = {{"PATH", td::FakeDockerSearchPath()},
                {"FAKE_DOCKER_LOG", std::nullopt}},
        .err = stderr_path_});
    node_ = program_->pid();
    ASSERT_GT(node_, 0);
  }

  void TearDown() override {
    if (!program_) return;
    program_->Stop();  // killed, and what it wrote recorded
    if (HasFailure()) {
      const std::string log = td::ReadAll(stderr_path_);
      std::cout << "node's standard error (last 4000 bytes):\n"
                << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
  }

  bool NodeAlive() { return program_ && program_->Running(); }

  // The next connection, once its greeting has arrived; answered as a
  // server that accepts the node does.
  std::shared_ptr<td::Peer> Accept() {
    auto peer = server_->WaitForPeer(connections_, kWait);
    if (!peer || !peer->WaitForMessages(1, kWait)) return nullptr;
    const Json hello = Json::parse(peer->Messages()[0].data, nullptr, false);
    if (!hello.is_object() || hello.value("type", "") != "node.hello" ||
        hello.value("nodeId", "") != "soak-node") {
      ADD_FAILURE() << "connection " << connections_ << " began with " << peer->Messages()[0].data;
      return nullptr;
    }
    peer->SendText(R"({"type":"hello.ok"})");
    ++connections_;
    return peer;
  }

  void Job(td::Peer& peer, const std::string& id, const std::string& type, const Json& input) {
    peer.SendText(Json{{"type", "job.assign"},
                       {"job", {{"id", id}, {"type", type}, {"inputJson", input}}}}
                      .dump());
  }
  void Chat(td::Peer& peer, const std::string& id, const std::string& content) {
    peer.SendText(Json{{"type", "realtime.chat.request"},
                       {"requestId", id},
                       {"model", "soak-model"},
                       {"messages", Json::array({{{"role", "user"}, {"content", content}}})}}
                      .dump());
  }

  // One loaded connection: pushes the work, waits for the short pieces to
  // report (checking what they report), then drops the connection.
  void Loaded(const std::shared_ptr<td::Peer>& peer) {
    const auto began = Clock::now();
    const std::string c = "c" + std::to_string(connections_);
    // Refused jobs first: every job waits for a slot before its checks.
    Job(*peer, c + "-unknown", "no-such.v1", nullptr);
    Job(*peer, "../" + c, "echo.v1", nullptr);
    Job(*peer, c + "-echo", "echo.v1", {{"n", connections_}});
    Job(*peer, c + "-fail", "echo.v1", {{"exitStatus", 3}, {"stderr", "worker: bad input\n"}});
    Job(*peer, c + "-outlives", "echo.v1", {{"sleepSeconds", 5}});
    Job(*peer, c + "-deadline", "echo.v1", {{"sleepSeconds", 30}, {"psFinds", true}});
    Chat(*peer, c + "-quick", "quick");
    Chat(*peer, c + "-slow", "slow");
    Chat(*peer, c + "-error", "error");
    Chat(*peer, c + "-broken", "broken");

    std::vector<Json> msgs;
    const auto reported = [&] {
      msgs = Decoded(*peer);
      return LastType(About(msgs, "jobId", c + "-unknown")) == "job.failed" &&
             LastType(About(msgs, "jobId", "../" + c)) == "job.failed" &&
             LastType(About(msgs, "jobId", c + "-echo")) == "job.completed" &&
             LastType(About(msgs, "jobId", c + "-fail")) == "job.failed" &&
             LastType(About(msgs, "requestId", c + "-quick")) == "realtime.chat.done" &&
             LastType(About(msgs, "requestId", c + "-error")) == "realtime.chat.error" &&
             LastType(About(msgs, "requestId", c + "-broken")) == "realtime.chat.error";
    };
    const auto until = Clock::now() + kWait;
    while (!reported() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!reported()) {
      ADD_FAILURE() << "connection " << c << ": the short jobs and chats did not all report";
    } else {
      // What they report, too: a node that keeps its resources but stops
      // serving properly is no better.
      const auto echo = About(msgs, "jobId", c + "-echo");
      EXPECT_EQ(echo.back()["outputJson"]["echo"], Json({{"n", connections_}})) << c;
      EXPECT_EQ(About(msgs, "jobId", c + "-fail").back()["errorMessage"],
                "exit status 3: worker: bad input\n")
          << c;
      EXPECT_EQ(About(msgs, "jobId", c + "-unknown").back()["errorMessage"], "unknown job type");
      std::string text;
      for (const Json& m : About(msgs, "requestId", c + "-quick")) {
        if (m["type"] == "realtime.chat.token") text += m["text"].get<std::string>();
      }
      EXPECT_EQ(text, "The node stays flat.") << c;
      EXPECT_EQ(About(msgs, "requestId", c + "-error").back()["message"],
                "backend 500: model crashed")
          << c;
      EXPECT_EQ(About(msgs, "requestId", c + "-broken")
                    .back()["message"]
                    .get<std::string>()
                    .rfind("stream read error: ", 0),
                0u)
          << c;
    }
    const auto life = Clock::now() - began;
    if (life < kMinConnectionLife) std::this_thread::sleep_for(kMinConnectionLife - life);
    peer->Drop();
  }

  // Waits until nothing of earlier connections runs: no docker client, no
  // job directory, no backend stream unsent; then lets the relays of the
  // last streams finish.
  bool Quiet() {
    const auto until = Clock::now() + 2 * kWait;
    const auto quiet = [&] {
      std::error_code ec;
      const bool no_dirs = !fs::exists(work_, ec) || fs::is_empty(work_, ec);
      return backend_->Open() == 0 && no_dirs && CountChildren(node_) == 0;
    };
    while (!quiet()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(2s);
    return quiet();
  }

  // Idle figures: the largest of a few samples on a connection without work.
  Usage Idle() {
    Usage most{0, 0, 0};
    for (int i = 0; i < 10; ++i) {
      if (auto u = ReadUsage(node_)) {
        most.fds = std::max(most.fds, u->fds);
        most.threads = std::max(most.threads, u->threads);
        most.rss_kib = std::max(most.rss_kib, u->rss_kib);
      }
      std::this_thread::sleep_for(300ms);
    }
    return most;
  }

  int load_seconds_ = 300;
  td::TempDir tmp_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<Backend> backend_;
  fs::path work_;
  fs::path stderr_path_;
  std::unique_ptr<td::Program> program_;
  pid_t node_ = -1;
  int connections_ = 0;  // accepted so far
};

TEST_F(SoakTest, ResourcesStayFlatAcrossDroppedConnections) {
  Sampler sampler(node_);

  // Warm-up: the first connections set up what stays for the process's
  // life (libraries' global state, the allocator's arenas).
  for (int i = 0; i < kWarmupConnections; ++i) {
    sampler.Set(Phase::kWarmup, connections_);
    auto peer = Accept();
    ASSERT_TRUE(peer) << "no connection " << connections_;
    Loaded(peer);
  }

  auto idle_peer = Accept();
  ASSERT_TRUE(idle_peer);
  sampler.Set(Phase::kIdleBefore, connections_ - 1);
  ASSERT_TRUE(Quiet()) << "the warm-up's work did not end";
  const Usage before = Idle();
  idle_peer->Drop();

  const auto load_began = Clock::now();
  int loaded = 0;
  while (Clock::now() - load_began < std::chrono::seconds(load_seconds_) ||
         loaded < kMinLoadedConnections) {
    auto peer = Accept();
    ASSERT_TRUE(peer) << "no connection " << connections_ << "; node alive: " << NodeAlive();
    sampler.Set(Phase::kLoad, connections_ - 1);
    Loaded(peer);
    ++loaded;
    ASSERT_FALSE(HasFailure()) << "stopped at connection " << connections_;
  }

  idle_peer = Accept();
  ASSERT_TRUE(idle_peer);
  sampler.Set(Phase::kIdleAfter, connections_ - 1);
  ASSERT_TRUE(Quiet()) << "the loaded phase's work did not end";
  const Usage after = Idle();
  sampler.Stop();
  ASSERT_TRUE(NodeAlive());

  // --- The figures.
  const std::vector<Sample> samples = sampler.Samples();
  std::map<int, std::vector<Sample>> by_connection;
  for (const Sample& s : samples) {
    if (s.phase == Phase::kLoad) by_connection[s.connection].push_back(s);
  }
  std::vector<Stats> per_connection;
  for (const auto& [connection, in] : by_connection) per_connection.push_back(Summarise(in));
  ASSERT_GE(per_connection.size(), static_cast<size_t>(kMinLoadedConnections));
  const size_t third = per_connection.size() / 3;
  const Medians first = MediansOf(per_connection, 0, third);
  const Medians last = MediansOf(per_connection, per_connection.size() - third, per_connection.size());

  std::cout << "soak: " << loaded << " loaded connections ("
            << connections_ << " in all), " << samples.size() << " samples over "
            << static_cast<int>(samples.back().seconds) << " s\n"
            << "  idle before: " << Describe(before) << "\n"
            << "  load, first " << third << " connections: " << Describe(first) << "\n"
            << "  load, last " << third << " connections:  " << Describe(last) << "\n"
            << "  idle after:  " << Describe(after) << "\n";
  // Per minute after the warm-up, for the record.
  std::map<int, std::vector<Sample>> minutes;
  for (const Sample& s : samples) {
    if (s.phase != Phase::kWarmup) minutes[static_cast<int>(s.seconds / 60)].push_back(s);
  }
  for (const auto& [minute, in] : minutes) {
    std::cout << "  minute " << minute << ": " << Describe(Summarise(in)) << "\n";
  }
  if (const char* csv = std::getenv("TALVORO_SOAK_CSV")) {
    std::ofstream out(csv);
    out << "seconds,connection,phase,fds,threads,rss_kib\n";
    for (const Sample& s : samples) {
      out << s.seconds << "," << s.connection << "," << PhaseName(s.phase) << "," << s.usage.fds
          << "," << s.usage.threads << "," << s.usage.rss_kib << "\n";
    }
  }

  // --- Flat?
  EXPECT_EQ(after.fds, before.fds) << "descriptors idle, before and after";
  EXPECT_EQ(after.threads, before.threads) << "threads idle, before and after";
  EXPECT_EQ(last.trough.fds, first.trough.fds) << "descriptors, median trough";
  EXPECT_EQ(last.trough.threads, first.trough.threads) << "threads, median trough";
  EXPECT_LE(last.peak.fds, first.peak.fds + kPeakMargin) << "descriptors, median peak";
  EXPECT_LE(last.peak.threads, first.peak.threads + kPeakMargin) << "threads, median peak";
  if (kJudgeRss) {
    EXPECT_LE(after.rss_kib, before.rss_kib + kRssMarginKiB) << "Rss idle, before and after";
    EXPECT_LE(last.trough.rss_kib, first.trough.rss_kib + kRssMarginKiB) << "Rss, median trough";
    EXPECT_LE(last.peak.rss_kib, first.peak.rss_kib + kRssMarginKiB) << "Rss, median peak";
  } else {
    std::cout << "  (sanitizer build: resident memory not judged)\n";
  }

  // Every drop was seen as one and retried.
  const std::string log = td::ReadAll(stderr_path_);
  size_t stopped = 0;
  for (size_t at = log.find("agent stopped: "); at != std::string::npos;
       at = log.find("agent stopped: ", at + 1)) {
    ++stopped;
  }
  EXPECT_EQ(stopped, static_cast<size_t>(connections_ - 1));
  // A sanitizer build of the node reports there and runs on.
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "the node's standard error has a report";
}

}  // namespace
