// The status endpoint of the built `talvoro-node start --status-listen`,
// scraped by a real Prometheus server (Debian's prometheus package) while
// the node serves a grid job (the fake docker) and a chat (the chat backend
// double) for the API server double; its exposition checked by promtool;
// /readyz followed through a lost connection, a rejected greeting and a stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/platform.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/eventually.h"
#include "tests/support/http_double.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/secrets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/search_path.h"

namespace {

namespace td = talvoro::testing;
namespace chat = talvoro::testing::chat;
using talvoro::testing::EnvChanges;
using talvoro::testing::Eventually;
using talvoro::testing::kStamp;
using talvoro::testing::Outcome;
using talvoro::testing::ReadAll;
using talvoro::testing::RunProgram;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper limit for waits on a peer, its first message, promtool and the node's exit. The polls made
// with Eventually don't take it.
constexpr milliseconds kWait{20000};

using HttpAnswer = td::LoopbackAnswer;

// One HTTP/1.0 GET on loopback.
HttpAnswer Get(uint16_t port, const std::string& target) {
  return td::LoopbackRequest(port, "GET", target, {"Host: 127.0.0.1"});
}

// Percent-encodes each byte other than letters, digits, '_', '.' and '-', so that PromQL's braces,
// quotes and '=' survive in a query string. '{' is 0x7B: the high half picks '7' and the low half
// 'B', giving "%7B".
std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be an invalid argument to isalnum and would index
  // before the start of hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}


// A program of the system (prometheus, promtool) that never outlives this
// test: the kernel kills it when the test process ends, however it ends,
// and the destructor kills and reaps it.
class Child {
 public:
  // Forks and runs argv[0], found through PATH, with stdout and stderr both written to the file
  // output, which is emptied first. A stdin_fd of 0 or more becomes the program's stdin; the
  // caller keeps its own copy and closes it. A program that cannot be run shows up as exit status
  // 127.
  Child(const std::vector<std::string>& argv, const std::string& output, int stdin_fd = -1) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Taken before the fork, so that the child can tell whether its parent is still the one that
    // started it.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, the death signal would never arrive. The
      // child has then been given another parent, and ends here instead of running on.
      if (::getppid() != parent) ::_exit(127);
      if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execvp finds the end of the argument list by this null pointer.
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~Child() {
    // Once Wait has reaped the child its pid may belong to another process, so a stored status
    // rules out the kill.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Polls every 20 ms until the child ends or the timeout passes. Gives nullopt on timeout or if
  // the fork failed; after the child has been reaped, further calls return the stored status.
  std::optional<int> Wait(milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!status_ && pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A death by signal is reported the way shells do it: SIGKILL, signal 9, gives 137, which
        // cannot be mistaken for success.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (Clock::now() > until) {
        // The child is left running; the destructor ends it.
        break;
      } else {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs the node between two doubles. SetUp starts the API server and the chat backend, then
// StartNode writes their addresses into the node's configuration and learns its status port. The
// other helpers rely on that order: Greet needs server_, and ExpectReady needs port_.
class PrometheusTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!talvoro::platform::LookPath("prometheus") || !talvoro::platform::LookPath("promtool")) {
      GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    }
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // A GET gets the model list, any other request a streamed chat. The id "m" has to match both
    // the models in the node's configuration and the model of the chat request. The two token
    // chunks are what the test later reads back as a token count of 2.
    auto backend = td::HttpDouble::Start([](const td::HttpRequest& request) {
      if (request.method == "GET") {
        td::HttpResponse models;
        models.body = R"({"data":[{"id":"m"}]})";
        return models;
      }
      return chat::Streamed({{milliseconds(0), chat::Event(chat::RoleChunk()) +
                                                   chat::Event(chat::TokenChunk("Hel")) +
                                                   chat::Event(chat::TokenChunk("lo")) +
                                                   chat::Event("[DONE]")}});
    });
    ASSERT_TRUE(backend) << backend.error().message();
    backend_ = std::move(*backend);
  }

  void StartNode() {
    // Nothing the node writes or serves may show its key.
    talvoro::testing::RegisterSecret("node key", "key-prom-secret");
    const std::string config = dir_.Write(
        "talvoro-node.yaml",
        "node:\n    name: box\n    apiUrl: " + server_->HTTPBase() +
            "\n    nodeId: node-prom\n    nodeKey: key-prom-secret\n    modes: [grid, realtime]\n"
            "    maxConcurrentJobs: 2\n    workingDir: " + (dir_.path() / "work").string() +
            "\nrealtime:\n    enabled: true\n    baseUrl: " + backend_->URL() +
            "\n    apiKey: \"\"\n    models: [m]\n");
    // Port 0 leaves the choice of a free port to the system, so the real one has to be learned
    // from the running node below. The changed PATH makes the node find the fake docker.
    node_ = std::make_unique<Running>(
        std::vector<std::string>{"start", "--config", config, "--status-listen", "0"}, dir_.path(),
        EnvChanges{{"PATH", td::FakeDockerSearchPath()}});
    ASSERT_TRUE(node_->started());
    const auto port = td::WaitForStatusPort(*node_);
    ASSERT_TRUE(port) << node_->Output();
    port_ = *port;
  }

  // The index-th connection, greeted; answered with answer.
  std::shared_ptr<td::Peer> Greet(size_t index, const std::string& answer) {
    // Connections count from 0, so each reconnect of the node needs the next index. The answer
    // goes out only after the node's first message has arrived; null means that one of the two
    // waits ran out.
    auto peer = server_->WaitForPeer(index, kWait);
    if (!peer || !peer->WaitForMessages(1, kWait)) return nullptr;
    peer->SendText(answer);
    return peer;
  }

  // Looks through the peer's recorded messages on every poll, so a message that came before the
  // call counts too. A second wait for the same type on one peer would succeed at once; the second
  // job avoids this by running on a new connection.
  bool WaitForType(const std::shared_ptr<td::Peer>& peer, const std::string& type) {
    return Eventually([&] {
      for (const auto& m : peer->Messages()) {
        if (Json::parse(m.data, nullptr, false).value("type", "") == type) return true;
      }
      return false;
    });
  }

  // Waits for /readyz to answer status with a body that starts with prefix.
  void ExpectReady(int status, const std::string& prefix) {
    // Kept outside the lambda so that a failure can print the last answer seen.
    HttpAnswer last;
    EXPECT_TRUE(Eventually([&] {
      last = Get(port_, "/readyz");
      return last.status == status && last.body.rfind(prefix, 0) == 0;
    })) << "/readyz answered " << last.status << " " << last.body;
  }

  // The value of a one-sample PromQL query through Prometheus' HTTP API.
  std::optional<double> Query(uint16_t prom_port, const std::string& promql) {
    // Gives nullopt for an HTTP error, a failed query, or a result without exactly one sample,
    // which is also what comes back before the first scrape. Callers therefore retry.
    const HttpAnswer a = Get(prom_port, "/api/v1/query?query=" + QueryEscape(promql));
    if (a.status != 200) return std::nullopt;
    const Json v = Json::parse(a.body, nullptr, false);
    if (v.value("status", "") != "success") return std::nullopt;
    const Json& result = v["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    // Prometheus sends a sample as a pair of time and value, with the value as a string: [time,
    // "2"] gives 2.0.
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  TempDir dir_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<td::HttpDouble> backend_;
  std::unique_ptr<Running> node_;
  uint16_t port_ = 0;
};

// The steps build on one another: the counters keep growing through one node process, so each
// expected number is the sum of what was sent up to that point. Adding a job, chat or dropped
// connection changes the later expectations.
TEST_F(PrometheusTest, ScrapedWhileServingThenLostThenStopped) {
  StartNode();
  // Up but not yet connected.
  EXPECT_EQ(Get(port_, "/healthz").status, 200);
  EXPECT_EQ(Get(port_, "/nothing").status, 404);

  // Prometheus scraping the node every 500 ms.
  const uint16_t prom_port = talvoro::testing::UnusedLoopbackPort();
  // Needs port_, so the node must be up already. The scrape timeout stays below the interval
  // because Prometheus rejects a configuration where it is longer.
  const std::string prom_config =
      dir_.Write("prometheus.yml", "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                                   "scrape_configs:\n  - job_name: talvoro-node\n"
                                   "    static_configs:\n      - targets: ['127.0.0.1:" +
                                       std::to_string(port_) + "']\n");
  const std::string prom_log = (dir_.path() / "prometheus.log").string();
  Child prometheus({"prometheus", "--config.file=" + prom_config,
                    "--storage.tsdb.path=" + (dir_.path() / "tsdb").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                   prom_log);

  auto peer = Greet(0, R"({"type":"hello.ok"})");
  ASSERT_TRUE(peer);
  ExpectReady(200, "ready");

  // A job and a chat.
  peer->SendText(R"({"type":"job.assign","job":{"id":"j-1","type":"echo.v1","inputJson":{"x":1}}})");
  // Waiting for the end of the job, and then of the chat, makes sure both are finished before the
  // exposition is fetched.
  ASSERT_TRUE(WaitForType(peer, "job.completed"));
  peer->SendText(R"({"type":"realtime.chat.request","requestId":"c-1","model":"m","messages":[]})");
  ASSERT_TRUE(WaitForType(peer, "realtime.chat.done"));
  // A type the node doesn't know: it is counted under type="other", and neither its name nor its
  // text should become part of the metrics.
  peer->SendText(R"({"type":"surprise.type","text":"private words"})");

  // The exposition passes promtool's checks and holds nothing of the work.
  const HttpAnswer metrics = Get(port_, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const std::string exposition = dir_.Write("metrics.txt", metrics.body);
  EXPECT_EQ(metrics.body.find("key-prom-secret"), std::string::npos);
  EXPECT_EQ(metrics.body.find("j-1"), std::string::npos);
  EXPECT_EQ(metrics.body.find("private"), std::string::npos);
  {
    // `promtool check metrics` reads the exposition from stdin, so the saved body is opened again
    // and handed over as a descriptor.
    const int in = ::open(exposition.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string check_log = (dir_.path() / "promtool.log").string();
    Child promtool({"promtool", "check", "metrics"}, check_log, in);
    ::close(in);
    // A timeout gives nullopt, which doesn't equal 0 and so fails here as well.
    EXPECT_EQ(promtool.Wait(kWait), 0) << ReadAll(check_log) << "\n" << metrics.body;
  }

  // Read back through Prometheus.
  const auto expect_query = [&](const std::string& promql, double want) {
    // Scrapes trail the node by up to half a second or more, so the query is repeated until the
    // value fits. Exact comparison of doubles works because the expected values are small whole
    // numbers.
    std::optional<double> got;
    EXPECT_TRUE(Eventually([&] { return (got = Query(prom_port, promql)) && *got == want; }))
        << promql << " = " << (got ? std::to_string(*got) : "nothing") << "\n"
        << ReadAll(prom_log);
  };
  // Prometheus makes `up` itself: 1 means that its last scrape of the node succeeded.
  expect_query(R"(up{job="talvoro-node"})", 1);
  expect_query(R"(talvoro_node_connected)", 1);
  expect_query(R"(talvoro_node_jobs_total{outcome="completed"})", 1);
  expect_query(R"(talvoro_node_chats_total{outcome="done"})", 1);
  // One for "Hel" and one for "lo"; the role chunk and the closing [DONE] don't count.
  expect_query(R"(talvoro_node_chat_tokens_total)", 2);
  expect_query(R"(talvoro_node_chat_first_token_seconds_count)", 1);
  expect_query(R"(talvoro_node_control_messages_received_total{type="other"})", 1);
  expect_query(R"(talvoro_node_model_discovery_total{result="ok"})", 1);

  // A lost connection: not ready, saying since when, until a greeting is
  // answered again; a rejected greeting says why.
  peer->Drop();
  ExpectReady(503, "not connected since ");
  // The node dials again by itself after the drop, which makes this connection number 1; after the
  // rejection it comes back as number 2.
  auto rejected = Greet(1, R"({"type":"hello.rejected","reason":"unknown node"})");
  ASSERT_TRUE(rejected);
  ExpectReady(503, "rejected: unknown node");
  peer = Greet(2, R"({"type":"hello.ok"})");
  ASSERT_TRUE(peer);
  ExpectReady(200, "ready");
  // The drop counts as "error" and the refused greeting as "rejected", one each.
  expect_query(R"(talvoro_node_connection_losses_total{cause="error"})", 1);
  expect_query(R"(talvoro_node_connection_losses_total{cause="rejected"})", 1);

  // A stop while a job runs: "stopping" until the process is gone.
  peer->SendText(
      R"({"type":"job.assign","job":{"id":"j-2","type":"echo.v1","inputJson":{"sleepSeconds":2}}})");
  // The signal must meet a running job. Its two seconds of sleep hold the process open long enough
  // for /readyz to be seen answering "stopping".
  ASSERT_TRUE(WaitForType(peer, "job.started"));
  node_->Signal(SIGTERM);
  ExpectReady(503, "stopping");
  EXPECT_EQ(Get(port_, "/healthz").status, 200);
  // The stop lets the running job finish and report before the process exits with 0.
  ASSERT_TRUE(WaitForType(peer, "job.completed"));
  EXPECT_EQ(node_->Wait(kWait), 0) << node_->Output();
}

// A status address already taken: one log line, exit status 1, before the
// node dials; an address that is not one is refused the same way.
TEST(StatusListenTest, TakenPortOrBadAddressEndsTheStart) {
  TempDir dir;
  const std::string config = dir.Write(
      "talvoro-node.yaml", "node:\n    name: box\n    apiUrl: http://127.0.0.1:9\n"
                           "    nodeId: n\n    nodeKey: k\n    workingDir: " +
                               (dir.path() / "work").string() + "\n");
  // Stays open and listening until all the cases have run, which keeps the port taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The bind asked for port 0, so the number the kernel chose has to be read back, in network byte
  // order.
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const struct {
    std::string flag;
    std::string line;
  } cases[] = {
      {port, "status endpoint: cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"127.0.0.1:" + port,
       "status endpoint: cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"example.org:80", "status address \"example.org:80\": host must be an IP address or localhost"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunProgram({"start", "--config", config, "--status-listen", c.flag});
    EXPECT_EQ(o.exit, 1) << c.flag;
    EXPECT_EQ(o.out, "") << c.flag;
    EXPECT_TRUE(std::regex_match(o.err, std::regex(kStamp + std::regex_replace(
                                                        c.line, std::regex(R"([.()\[\]"])"), R"(\$&)") +
                                                    "\n")))
        << c.flag << ": " << o.err;
  }
  ::close(taken);
}

}  // namespace
