// The Windows program, talvoro-node.exe, run under Wine from Linux beside
// the Linux build's talvoro-node, and held to what the Linux program does:
// the same bytes on standard output and error and the same exit statuses for
// the command words, the same configuration file from `register`, and the
// same control messages and log lines from `start` (its greeting naming
// Windows), through its grid job in the fake `docker` (a Windows program
// too), its relayed chat, its heartbeat and its stop on Ctrl-C; run as a
// service by Wine's service manager, its stop by `sc stop`; and registered
// with and served from the local hub (talvoro-devhub) as a Windows user
// would run it.
//
// TALVORO_WINDOWS_BUILD_DIR names the Windows build tree (cmake --preset
// windows); without it every test skips, saying so. Each test runs in a Wine
// prefix of its own (wine.h).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/connection_ends.h"
#include "tests/support/http_double.h"
#include "tests/support/local_time.h"
#include "tests/support/loopback_http.h"
#include "tests/support/program.h"
#include "tests/support/proxies.h"
#include "tests/support/secrets.h"
#include "tests/support/search_path.h"
#include "tests/support/test_certificate.h"
#include "tests/support/weak_tls_server.h"
#include "tests/windows/wine.h"

namespace talvoro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A Wine program's first start in a new session, on a loaded machine.
constexpr std::chrono::milliseconds kWait = 120s;
const std::string kKey(kNodeKey);

// Text with the time stamp at the start of each log line replaced by
// "<stamp> ", so that the outputs of two runs compare byte for byte (lines
// that continue a message keep their text).
std::string Unstamped(const std::string& text) {
  static const std::regex stamp("^" + kStamp);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += std::regex_replace(text.substr(start, end - start), stamp, "<stamp> ",
                              std::regex_constants::format_first_only);
    start = end;
  }
  return out;
}

// How a command ended: its exit status (nullopt: it did not end within
// kWait, or a signal ended it) and what it wrote.
struct Ended {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

Ended WaitEnded(Program& p) {
  Ended e;
  if (!p.started()) return e;
  e.exit = p.Wait(kWait);
  if (!e.exit) ADD_FAILURE() << p.name() << " did not end within " << kWait.count() << " ms";
  if (p.term_signal() != 0) {
    ADD_FAILURE() << p.name() << " ended by signal " << p.term_signal();
    e.exit.reset();
  }
  e.out = p.Out();
  e.err = p.Err();
  return e;
}

// The value of one field of `sc query` ("STATE" gives the state's number,
// "WIN32_EXIT_CODE" the exit code), "" when the output has none.
std::string QueryField(const std::string& query, const std::string& field) {
  std::istringstream lines(query);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, colon, value;
    if (words >> key >> colon >> value && key == field && colon == ":") return value;
  }
  return "";
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto build = WindowsBuildDir();
    if (!build) {
      GTEST_SKIP() << "TALVORO_WINDOWS_BUILD_DIR is not set: it names the Windows build tree "
                      "(cmake --preset windows && cmake --build --preset windows)";
    }
    exe_ = *build / "cmd" / "talvoro-node" / "talvoro-node.exe";
    if (!fs::exists(exe_)) {
      GTEST_SKIP() << exe_.string() << " does not exist: the Windows build has no talvoro-node.exe";
    }
    if (!WineLauncher()) GTEST_SKIP() << "Wine is not installed (scripts/install-deps.sh --windows)";
    auto prefix = WinePrefix::Make(dir_.path() / "wine");
    ASSERT_TRUE(prefix) << prefix.error().message();
    prefix_ = std::move(*prefix);
  }

  // A directory of the test's own: the current directory of one program.
  fs::path Dir(const std::string& name) const {
    const fs::path d = dir_.path() / name;
    fs::create_directories(d);
    return d;
  }

  Ended RunLinux(const std::vector<std::string>& args, const fs::path& cwd, EnvChanges env = {}) {
    Program p({.args = args, .cwd = cwd, .env = std::move(env)});
    return WaitEnded(p);
  }

  Ended RunWindows(const std::vector<std::string>& args, const fs::path& cwd, EnvChanges env = {}) {
    ProgramOptions o = prefix_->Options(exe_, args, std::move(env));
    o.cwd = cwd;
    Program p(std::move(o));
    return WaitEnded(p);
  }

  // Wine's `sc`, talking to the prefix's service manager.
  Ended Sc(std::vector<std::string> args) {
    Program p(prefix_->Options("sc", std::move(args)));
    return WaitEnded(p);
  }

  // The service's configuration for server, in %ProgramData%\talvoro-node
  // as the installer puts it; that folder.
  fs::path WriteServiceConfig(const ApiServerDouble& server) {
    const fs::path data = prefix_->path() / "drive_c" / "ProgramData" / "talvoro-node";
    fs::create_directories(data);
    std::ofstream(data / "talvoro-node.yaml", std::ios::binary)
        << "node:\n    name: e2e\n    apiUrl: " << server.HTTPBase()
        << "\n    nodeId: n-7\n    nodeKey: " << kKey << "\n";
    return data;
  }

  // Whether `sc query` shows the service talvoro-node in state within
  // kWait; query holds its last answer.
  bool ServiceReaches(const std::string& state, std::string& query) {
    return Eventually([&] {
      query = Sc({"query", "talvoro-node"}).out;
      return QueryField(query, "STATE") == state;
    }, kWait);
  }

  // `sc create` of the service talvoro-node: talvoro-node.exe started with
  // the configuration WriteServiceConfig writes.
  Ended CreateService() {
    return Sc({"create", "talvoro-node", "binPath=",
               "\"" + WindowsPath(exe_) +
                   "\" start --config C:\\ProgramData\\talvoro-node\\talvoro-node.yaml"});
  }

  // Runs the command with both programs, each in a directory of its own
  // that holds the files given; expects the same exit status, exit, and
  // byte for byte the same output (time stamps aside).
  void ExpectAlike(const std::vector<std::string>& args, int exit,
                   const std::vector<std::pair<std::string, std::string>>& files = {},
                   const EnvChanges& env = {}) {
    const fs::path linux_dir = Dir("linux"), windows_dir = Dir("windows");
    for (const auto& [name, content] : files) {
      std::ofstream(linux_dir / name, std::ios::binary) << content;
      std::ofstream(windows_dir / name, std::ios::binary) << content;
    }
    const Ended linux_run = RunLinux(args, linux_dir, env);
    const Ended windows_run = RunWindows(args, windows_dir, env);
    EXPECT_EQ(linux_run.exit, exit) << linux_run.err;
    EXPECT_EQ(windows_run.exit, exit) << windows_run.err;
    EXPECT_EQ(windows_run.out, linux_run.out) << "standard output differs";
    EXPECT_EQ(Unstamped(windows_run.err), Unstamped(linux_run.err)) << "standard error differs";
    EXPECT_FALSE(linux_run.out.empty() && linux_run.err.empty()) << "the command wrote nothing";
  }

  TempDir dir_;
  fs::path exe_;
  std::unique_ptr<WinePrefix> prefix_;
};

// ---- The command words: usage, no-ops, status, flag errors --------------------

struct WordCase {
  std::string name;
  std::vector<std::string> args;
  int exit;
  // Files in the program's directory, name and content.
  std::vector<std::pair<std::string, std::string>> files = {};
  EnvChanges env = {};
};

// A name that needs %q's escapes, an em dash and a letter beyond ASCII.
const std::string kConfig =
    "node:\n"
    "    name: \"Knoten \\\"7\\\" \u2014 Z\u00fcrich\"\n"
    "    apiUrl: http://127.0.0.1:9/\n"
    "    nodeId: n-7\n"
    "    nodeKey: " + kKey + "\n"
    "    modes: [grid, realtime]\n";

const std::vector<WordCase> kWordCases = {
    {"no_word", {}, 1},
    {"help_word", {"help"}, 1},
    {"dash_h", {"-h"}, 1},
    {"other_case", {"Start"}, 1},
    {"benchmark", {"benchmark"}, 0},
    {"warmup", {"warmup", "--x"}, 0},
    {"test_job", {"test-job"}, 0},
    {"update", {"update"}, 0},
    {"test_chat", {"test-chat", "--flag", "word"}, 0},
    {"status", {"status"}, 0, {{"talvoro-node.yaml", kConfig}}},
    // The argument and the file name beyond ASCII: the command line and the
    // file system in UTF-8.
    {"status_utf8_path", {"status", "--config", "knoten\u2014\u00fc.yaml"}, 0,
     {{"knoten\u2014\u00fc.yaml", kConfig}}},
    {"status_bad_values", {"status"}, 1,
     {{"talvoro-node.yaml", "node:\n    maxConcurrentJobs: two\n    allowGpu: maybe\n"}}},
    {"status_unknown_flag", {"status", "--nope"}, 2},
    {"status_help", {"status", "-h"}, 0},
    {"start_help", {"start", "--help"}, 0},
    {"start_bad_stop_timeout", {"start", "--stop-timeout", "soon"}, 2},
    {"register_help", {"register", "-h"}, 0, {},
     {{"NODE_EMAIL", "owner@example.com"}, {"NODE_PASSWORD", std::string(kOwnerPassword)}}},
    {"register_no_credentials", {"register"}, 1},
    {"register_bad_boolean", {"register", "--realtime=maybe"}, 2},
};

// Failures name the case, not its bytes.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class WindowsWordTest : public WindowsTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(WindowsWordTest, SameOutputAndStatusAsLinux) {
  const WordCase& c = GetParam();
  ExpectAlike(c.args, c.exit, c.files, c.env);
}

INSTANTIATE_TEST_SUITE_P(Words, WindowsWordTest, ::testing::ValuesIn(kWordCases),
                         [](const ::testing::TestParamInfo<WordCase>& param_info) { return param_info.param.name; });

// ---- register against the API server's HTTP double ----------------------------

struct RegisterCase {
  std::string name;
  std::vector<std::string> args;  // after --api URL
  int registration_status;
  std::string registration_body;
  int exit;
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RegisterCase> kRegisterCases = {
    {"grid", {"--name", "Knoten \u2014 1"}, 200,
     R"({"nodeId":"n-42","nodeKey":")" + kKey + R"("})", 0},
    {"realtime",
     {"--name", " lead", "--realtime", "--realtime-provider", "openai_compatible",
      "--realtime-base-url", "http://127.0.0.1:9/v1", "--realtime-models", " m1, ,m2 ",
      "--realtime-api-key", std::string(kRealtimeAPIKey)},
     201, R"({"NODEID":"0042","nodeKey":")" + kKey + R"(","extra":[1]})", 0},
    {"refused", {}, 409, "name taken\n", 1},
};

class WindowsRegisterTest : public WindowsTest,
                            public ::testing::WithParamInterface<RegisterCase> {};

// The same requests, output and file, byte for byte: the file's line ends
// are line feeds on Windows too.
TEST_P(WindowsRegisterTest, SameRequestsOutputAndFileAsLinux) {
  const RegisterCase& c = GetParam();
  auto server = HttpDouble::Start([&c](const HttpRequest& r) {
    HttpResponse a;
    if (r.target == "/api/auth/login") {
      a.body = R"({"accessToken":")" + std::string(kAccessToken) + R"("})";
    } else if (r.target == "/api/nodes/register") {
      a.status = c.registration_status;
      a.body = c.registration_body;
    } else {
      a.status = 404;
    }
    return a;
  });
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::string> args = {"register", "--api", (*server)->URL(), "--config",
                                   "talvoro-node.yaml"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const EnvChanges env = {{"NODE_EMAIL", "owner@example.com"},
                          {"NODE_PASSWORD", std::string(kOwnerPassword)}};

  const fs::path linux_dir = Dir("linux"), windows_dir = Dir("windows");
  const Ended linux_run = RunLinux(args, linux_dir, env);
  const Ended windows_run = RunWindows(args, windows_dir, env);
  EXPECT_EQ(linux_run.exit, c.exit) << linux_run.err;
  EXPECT_EQ(windows_run.exit, c.exit) << windows_run.err;
  EXPECT_EQ(windows_run.out, linux_run.out);
  EXPECT_EQ(Unstamped(windows_run.err), Unstamped(linux_run.err));

  const std::vector<HttpRequest> requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    const HttpRequest &l = requests[i], &w = requests[i + 2];
    EXPECT_EQ(w.method, l.method);
    EXPECT_EQ(w.target, l.target);
    EXPECT_EQ(w.body, l.body);
    EXPECT_EQ(w.Header("Content-Type"), l.Header("Content-Type"));
    EXPECT_EQ(w.Header("Authorization"), l.Header("Authorization"));
  }

  const fs::path linux_file = linux_dir / "talvoro-node.yaml";
  const fs::path windows_file = windows_dir / "talvoro-node.yaml";
  ASSERT_EQ(fs::exists(windows_file), c.exit == 0);
  ASSERT_EQ(fs::exists(linux_file), c.exit == 0);
  if (c.exit == 0) {
    const std::string written = ReadAll(windows_file);
    EXPECT_EQ(written.find('\r'), std::string::npos) << written;
    EXPECT_EQ(written, ReadAll(linux_file));
  }
}

INSTANTIATE_TEST_SUITE_P(Register, WindowsRegisterTest, ::testing::ValuesIn(kRegisterCases),
                         [](const ::testing::TestParamInfo<RegisterCase>& param_info) {
                           return param_info.param.name;
                         });


// ---- start against the API server double ---------------------------------------

// One node of a pair, Linux or Windows, with an API server double of its own.
struct Node {
  std::string label;
  fs::path dir;  // its current directory
  std::unique_ptr<ApiServerDouble> server;
  std::unique_ptr<Program> program;
  std::shared_ptr<Peer> peer;

  // The control messages of that type received so far, as they arrived.
  std::vector<std::string> Of(const std::string& type) const {
    std::vector<std::string> found;
    if (!peer) return found;
    for (const WsMessage& m : peer->Messages()) {
      const json j = json::parse(m.data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) found.push_back(m.data);
    }
    return found;
  }
  bool WaitFor(const std::string& type, std::size_t n = 1) const {
    return Eventually([&] { return Of(type).size() >= n; }, kWait);
  }
  // The log's messages, without time stamps and with the server's port as
  // PORT (the two servers of a pair listen on different ports).
  std::vector<std::string> Log() const {
    std::vector<std::string> log = program->Log();
    const std::string port = ":" + std::to_string(server->port());
    for (std::string& line : log) {
      for (std::size_t at = line.find(port); at != std::string::npos; at = line.find(port, at)) {
        line.replace(at, port.size(), ":PORT");
      }
    }
    return log;
  }
};

class WindowsStartTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    windows_docker_ = *WindowsBuildDir() / "tests" / "fake-docker" / "docker.exe";
    if (!fs::exists(windows_docker_)) {
      GTEST_SKIP() << windows_docker_.string()
                   << " does not exist: the Windows build has no fake docker (docker.exe)";
    }
    linux_docker_dir_ = BuiltProgram("talvoro-node").parent_path().parent_path().parent_path() /
                        "tests" / "fake-docker";
    ASSERT_TRUE(fs::exists(linux_docker_dir_ / "docker")) << linux_docker_dir_;

    auto backend = HttpDouble::Start([](const HttpRequest& r) {
      if (r.method == "GET" && r.target == "/v1/models") {
        HttpResponse a;
        a.body = R"({"data":[{"id":"talvoro-demo"}]})";
        return a;
      }
      if (r.method == "POST" && r.target == "/v1/chat/completions") {
        return chat::Streamed(chat::Split(chat::Answer({"Hel", "lo", " w\u00f6rld \u2014 <3"}), 7));
      }
      HttpResponse a;
      a.status = 404;
      return a;
    });
    ASSERT_TRUE(backend) << backend.error().message();
    backend_ = std::move(*backend);
  }

  void TearDown() override {
    // The programs before the prefix's session ends (WindowsTest's members).
    linux_.program.reset();
    windows_.program.reset();
  }

  std::string Config(const Node& n) const {
    return "node:\n"
           "    name: e2e\n"
           "    apiUrl: " + api_url_(n) + "\n"
           "    nodeId: n-7\n"
           "    nodeKey: " + kKey + "\n"
           "    modes: [grid, realtime]\n" +
           extra_node_yaml_ +
           "realtime:\n"
           "    enabled: true\n"
           "    provider: openai_compatible\n"
           "    baseUrl: " + backend_->URL() + "/v1\n"
           "    apiKey: " + std::string(kRealtimeAPIKey) + "\n" + extra_yaml_;
  }
  // More lines of the node section (indented already) and of the top level.
  std::string extra_node_yaml_;
  std::string extra_yaml_;

  // Starts both nodes, each with its own server, and waits for their
  // greetings. env goes to both programs.
  void StartPair(const EnvChanges& env = {}) {
    linux_.label = "linux";
    windows_.label = "windows";
    for (Node* n : {&linux_, &windows_}) {
      n->dir = Dir(n->label);
      auto server = ApiServerDouble::Start();
      ASSERT_TRUE(server) << server.error().message();
      n->server = std::move(*server);
      std::ofstream(n->dir / "talvoro-node.yaml", std::ios::binary) << Config(*n);
    }
    EnvChanges linux_env = env;
    // Nothing of the machine's: a docker it has would be found otherwise.
    linux_env.emplace_back("PATH", docker_on_path_ ? TestSearchPath({linux_docker_dir_})
                                                   : TestSearchPath());
    linux_env.emplace_back("FAKE_DOCKER_STATE", (linux_.dir / "docker-state").string());
    linux_.program = std::make_unique<Program>(ProgramOptions{
        .args = start_args_, .cwd = linux_.dir, .env = linux_env, .name = "talvoro-node start"});

    EnvChanges windows_env = env;
    windows_env.emplace_back("FAKE_DOCKER_STATE", WindowsPath(windows_.dir / "docker-state"));
    ProgramOptions o = prefix_->Options(
        windows_exe_.empty() ? exe_ : windows_exe_, start_args_, windows_env,
        docker_on_path_ ? std::vector<fs::path>{windows_docker_.parent_path()}
                        : std::vector<fs::path>{});
    o.cwd = windows_.dir;
    windows_.program = std::make_unique<Program>(std::move(o));

    for (Node* n : {&linux_, &windows_}) {
      n->peer = n->server->WaitForPeer(0, kWait);
      ASSERT_TRUE(n->peer) << n->label << " node did not connect: " << n->program->Err();
      ASSERT_TRUE(n->WaitFor("node.hello")) << n->label << ": " << n->program->Err();
    }
  }

  std::function<std::string(const Node&)> api_url_ = [](const Node& n) {
    return n.server->HTTPBase();
  };
  // The command line of both programs.
  std::vector<std::string> start_args_ = {"start"};
  // Whether the fake docker's directory is on the programs' search path.
  bool docker_on_path_ = true;
  // The Windows program started (empty: the build's).
  fs::path windows_exe_;
  fs::path windows_docker_;
  fs::path linux_docker_dir_;
  std::unique_ptr<HttpDouble> backend_;
  Node linux_, windows_;
};

// The Linux greeting's text with the Windows program's platform in it.
std::string AsWindows(std::string greeting) {
  const json caps = json::parse(greeting).at("capabilities");
  for (const char* member : {"os", "arch"}) {
    const std::string from = "\"" + std::string(member) + "\":" + caps.at(member).dump();
    const std::string to =
        "\"" + std::string(member) + "\":\"" + (member == std::string("os") ? "windows" : "amd64") + "\"";
    greeting.replace(greeting.find(from), from.size(), to);
  }
  return greeting;
}

TEST_F(WindowsStartTest, ServesLikeTheLinuxProgramAndStopsOnCtrlC) {
  ASSERT_NO_FATAL_FAILURE(StartPair());

  // The greeting: the same bytes but for the platform, found docker.exe on
  // the search path through PATHEXT, the backend's model discovered.
  const std::string greeting = windows_.Of("node.hello")[0];
  const json caps = json::parse(greeting).at("capabilities");
  EXPECT_EQ(caps.value("os", ""), "windows") << greeting;
  EXPECT_EQ(caps.value("arch", ""), "amd64") << greeting;
  EXPECT_EQ(caps.value("dockerAvailable", false), true) << greeting;
  EXPECT_EQ(caps.value("loadedModels", json()), json::array({"talvoro-demo"})) << greeting;
  EXPECT_EQ(greeting, AsWindows(linux_.Of("node.hello")[0]));

  for (Node* n : {&linux_, &windows_}) n->peer->SendText(R"({"type":"hello.ok"})");
  // A grid job through the fake docker, its input with characters the
  // writer escapes.
  const json input = {{"text", "h\u00e9 \u2014 <ok> & more"}, {"n", 1.5}};
  const json assign = {{"type", "job.assign"},
                       {"job", {{"id", "job-1"}, {"type", "echo.v1"}, {"inputJson", input}}}};
  for (Node* n : {&linux_, &windows_}) n->peer->SendText(assign.dump());
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(n->WaitFor("job.completed") || n->WaitFor("job.failed"))
        << n->label << ": " << n->program->Err();
  }
  for (const char* type : {"job.accepted", "job.started", "job.failed"}) {
    EXPECT_EQ(windows_.Of(type), linux_.Of(type)) << type;
  }
  ASSERT_EQ(windows_.Of("job.completed").size(), 1u);
  json done = json::parse(windows_.Of("job.completed")[0]);
  EXPECT_EQ(done.at("outputJson").value("echo", json()), input) << done;
  json linux_done = json::parse(linux_.Of("job.completed").at(0));
  // (The permission bits that the fake reports are the file system's.)
  done["outputJson"].erase("inputMode");
  linux_done["outputJson"].erase("inputMode");
  EXPECT_EQ(done, linux_done);
  // (The job's directory goes after its result is sent.)
  EXPECT_TRUE(Eventually(
      [&] { return !fs::exists(windows_.dir / "talvoro-work" / "job-1"); }, kWait));

  // A chat relayed from the backend, piece by piece.
  const std::string chat =
      R"({"type":"realtime.chat.request","requestId":"chat-1","model":"talvoro-demo",)"
      R"("messages":[{"role":"user","content":"hi"}]})";
  for (Node* n : {&linux_, &windows_}) n->peer->SendText(chat);
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(n->WaitFor("realtime.chat.done") || n->WaitFor("realtime.chat.error"))
        << n->label << ": " << n->program->Err();
  }
  EXPECT_EQ(windows_.Of("realtime.chat.token").size(), 3u);
  for (const char* type : {"realtime.chat.token", "realtime.chat.done", "realtime.chat.error"}) {
    EXPECT_EQ(windows_.Of(type), linux_.Of(type)) << type;
  }
  const std::vector<HttpRequest> requests = backend_->Requests();
  std::vector<std::string> chat_bodies, keys;
  for (const HttpRequest& r : requests) {
    if (r.method == "POST") chat_bodies.push_back(r.body);
    keys.push_back(r.Header("Authorization").value_or("none"));
  }
  ASSERT_EQ(chat_bodies.size(), 2u);
  EXPECT_EQ(chat_bodies[0], chat_bodies[1]);
  EXPECT_THAT(keys, ::testing::Each("Bearer " + std::string(kRealtimeAPIKey)));

  // The heartbeat, 10 s after the greeting.
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(n->WaitFor("node.heartbeat")) << n->label << ": " << n->program->Err();
  }
  EXPECT_EQ(windows_.Of("node.heartbeat")[0], linux_.Of("node.heartbeat")[0]);

  // Ctrl-C: SIGINT to the Wine process reaches the program as the console's
  // Ctrl-C event; the orderly stop closes the channel with 1001.
  const auto sent = std::chrono::steady_clock::now();
  for (Node* n : {&linux_, &windows_}) n->program->Signal(SIGINT);
  for (Node* n : {&linux_, &windows_}) {
    const std::optional<int> status = n->program->Wait(kWait);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    std::cout << n->label << " node ended " << took.count() << " ms after SIGINT\n";
    RecordProperty(n->label + "_stop_ms", static_cast<int>(took.count()));
    EXPECT_EQ(status, 0) << n->label << ": " << n->program->Err();
    EXPECT_EQ(n->program->term_signal(), 0) << n->label;
    const std::optional<WsFrame> close = n->peer->WaitForFrame(kOpClose, 10s);
    ASSERT_TRUE(close) << n->label;
    EXPECT_EQ(close->CloseCode(), 1001) << n->label;
  }
  EXPECT_EQ(windows_.Log(), linux_.Log());
  ASSERT_FALSE(windows_.Log().empty());
  EXPECT_EQ(windows_.Log().back(), "stopped");
}


// The owner's page and the usage history of talvoro-node.exe: the page
// fetched from Linux, a job and a chat recorded in the store in the working
// directory, and the totals read back after a restart of the program.
TEST_F(WindowsStartTest, ServesTheOwnersPageAndKeepsTheHistoryAcrossARestart) {
  const fs::path dir = Dir("owner");
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  windows_.server = std::move(*server);
  windows_.dir = dir;
  windows_.label = "windows";
  std::ofstream(dir / "talvoro-node.yaml", std::ios::binary) << Config(windows_);
  const auto start = [&](std::size_t peer) {
    ProgramOptions o = prefix_->Options(
        exe_, {"start", "--status-listen", "127.0.0.1:0"},
        {{"FAKE_DOCKER_STATE", WindowsPath(dir / "docker-state")}},
        std::vector<fs::path>{windows_docker_.parent_path()});
    o.cwd = dir;
    windows_.program = std::make_unique<Program>(std::move(o));
    windows_.peer = windows_.server->WaitForPeer(peer, kWait);
    ASSERT_TRUE(windows_.peer) << windows_.program->Err();
    ASSERT_TRUE(windows_.WaitFor("node.hello")) << windows_.program->Err();
  };
  // The endpoint's port, from its log line.
  const auto port = [&]() -> int { return StatusPort(windows_.program->Err()).value_or(0); };
  const auto usage = [&]() -> json {
    const devhub::testing::Reply r = devhub::testing::Get(port(), "/usage.json?days=7");
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  };
  const auto today = [&](const char* what) -> int64_t {
    const json u = usage();
    return u.is_object() ? u["summary"]["today"].value(what, int64_t{-1}) : -1;
  };

  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_TRUE(Eventually([&] { return port() != 0; }, kWait)) << windows_.program->Err();
  const devhub::testing::Reply page = devhub::testing::Get(port(), "/");
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<script src=\"/owner.js\""));
  EXPECT_THAT(devhub::testing::Get(port(), "/owner.js").body, HasSubstr("textContent"));

  windows_.peer->SendText(
      json({{"type", "job.assign"},
            {"job", {{"id", "job-w"}, {"type", "echo.v1"}, {"inputJson", {{"a", 1}}}}}})
          .dump());
  windows_.peer->SendText(
      R"({"type":"realtime.chat.request","requestId":"chat-w","model":"talvoro-demo",)"
      R"("messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(windows_.WaitFor("job.completed")) << windows_.program->Err();
  ASSERT_TRUE(windows_.WaitFor("realtime.chat.done")) << windows_.program->Err();
  ASSERT_TRUE(Eventually([&] { return today("jobsCompleted") == 1 && today("chatsAnswered") == 1; },
                         kWait))
      << usage().dump();
  EXPECT_EQ(today("tokens"), 3);
  EXPECT_TRUE(fs::exists(dir / "talvoro-work" / "talvoro-history.sqlite"));

  // Ctrl-C, and a new start: the totals are still there.
  windows_.program->Signal(SIGINT);
  ASSERT_EQ(windows_.program->Wait(kWait), 0) << windows_.program->Err();
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_TRUE(Eventually([&] { return port() != 0 && today("jobsCompleted") == 1; }, kWait))
      << windows_.program->Err();
  const json u = usage();
  EXPECT_EQ(u["summary"]["sinceStart"].value("chatsAnswered", 0), 1) << u.dump();
  EXPECT_EQ(u["summary"]["sinceStart"].value("tokens", 0), 3) << u.dump();
  bool job_event = false;
  for (const json& e : u["events"]) job_event |= e.value("subject", "") == "job-w";
  EXPECT_TRUE(job_event) << u.dump();
  windows_.program->Signal(SIGINT);
  EXPECT_EQ(windows_.program->Wait(kWait), 0) << windows_.program->Err();
}


// The control channel through a real HTTP proxy (tinyproxy, a CONNECT
// tunnel), taken from HTTP_PROXY as on Linux; the server named by a host
// that is not the loopback's, which is always reached directly.
// One HTTP/1.0 request to a program's status endpoint on loopback: the
// status and the body (0 and empty without an answer).
std::pair<int, std::string> StatusRequest(uint16_t port, const std::string& method,
                                          const std::string& target) {
  LoopbackAnswer a = LoopbackRequest(
      port, method, target, {"Host: 127.0.0.1:" + std::to_string(port), "X-Talvoro-Action: 1"});
  return {a.status, std::move(a.body)};
}

// The owner's pause through the status endpoint, as on Linux: the channel
// closed with 1001, the state file written, /readyz with the reason, and
// the connection back at once on resume.
TEST_F(WindowsStartTest, PausesAndResumesThroughTheStatusEndpoint) {
  start_args_ = {"start", "--status-listen", "0"};
  ASSERT_NO_FATAL_FAILURE(StartPair());
  std::map<const Node*, uint16_t> ports;
  for (Node* n : {&linux_, &windows_}) {
    n->peer->SendText(R"({"type":"hello.ok"})");
    std::optional<uint16_t> port;
    std::string err;
    ASSERT_TRUE(Eventually(
        [&] {
          err = n->program->Err();
          port = StatusPort(err);
          return port.has_value();
        },
        kWait))
        << n->label << ": " << err;
    ports[n] = *port;
  }
  for (Node* n : {&linux_, &windows_}) {
    const auto paused = StatusRequest(ports[n], "POST", "/pause");
    EXPECT_EQ(paused.first, 200) << n->label << ": " << paused.second;
  }
  for (Node* n : {&linux_, &windows_}) {
    SCOPED_TRACE(n->label);
    auto close = n->peer->WaitForFrame(kOpClose, kWait);
    ASSERT_TRUE(close) << n->program->Err();
    EXPECT_EQ(close->CloseCode(), 1001);
    EXPECT_EQ(StatusRequest(ports[n], "GET", "/readyz"),
              (std::pair<int, std::string>{503, "paused by the owner\n"}));
    EXPECT_EQ(StatusRequest(ports[n], "GET", "/healthz").first, 200);
    EXPECT_TRUE(fs::exists(n->dir / "talvoro-node-paused.json"));
    EXPECT_THAT(n->program->Log(), ::testing::Contains("paused by the owner"));
  }
  for (Node* n : {&linux_, &windows_}) {
    EXPECT_EQ(StatusRequest(ports[n], "POST", "/resume").first, 200) << n->label;
  }
  for (Node* n : {&linux_, &windows_}) {
    SCOPED_TRACE(n->label);
    auto again = n->server->WaitForPeer(1, kWait);
    ASSERT_TRUE(again) << n->program->Err();
    ASSERT_TRUE(again->WaitForMessages(1, kWait));
    EXPECT_NE(again->Messages()[0].data.find("\"node.hello\""), std::string::npos);
    EXPECT_THAT(n->program->Log(), ::testing::Contains("resumed"));
    EXPECT_THAT(n->program->Log(), ::testing::Not(::testing::Contains(HasSubstr("agent stopped"))));
  }
}

TEST_F(WindowsStartTest, DialsThroughAnHttpProxy) {
  ASSERT_TRUE(CheckProxyTestHost()) << CheckProxyTestHost().error().message();
  auto proxy = ProxyProcess::StartTinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().message();
  api_url_ = [](const Node& n) { return n.server->HTTPBase(kProxyTestHost); };
  ASSERT_NO_FATAL_FAILURE(StartPair({{"HTTP_PROXY", proxy->URL()}}));

  EXPECT_EQ(windows_.Of("node.hello")[0], AsWindows(linux_.Of("node.hello")[0]));
  const std::string log = proxy->ReadLog();
  for (const Node* n : {&linux_, &windows_}) {
    EXPECT_THAT(log, HasSubstr(std::string(kProxyTestHost) + ":" + std::to_string(n->server->port())))
        << n->label << " node's tunnel is not in tinyproxy's log";
  }
}


// The processes whose command line holds text (from /proc): the Windows
// programs that Wine runs show their Windows command line there.
std::vector<std::string> ProcessesWith(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = ReadAll(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(cmdline);
  }
  return found;
}

// A job running in docker.exe when Ctrl-C comes: the stop waits for it,
// refuses new work, and a second Ctrl-C ends it now, docker.exe with it.
TEST_F(WindowsStartTest, SecondCtrlCEndsTheRunningJob) {
  ASSERT_NO_FATAL_FAILURE(StartPair());
  auto assign = [](const std::string& id, const std::string& started) {
    return json{{"type", "job.assign"},
                {"job",
                 {{"id", id},
                  {"type", "echo.v1"},
                  {"inputJson", {{"sleepSeconds", 300}, {"startedTo", started}}}}}}
        .dump();
  };
  linux_.peer->SendText(assign("job-1", (linux_.dir / "started").string()));
  windows_.peer->SendText(assign("job-1", WindowsPath(windows_.dir / "started")));
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(n->dir / "started"); }, kWait))
        << n->label << ": " << n->program->Err();
  }
  const std::string windows_work = WindowsPath(windows_.dir / "talvoro-work");
  EXPECT_THAT(ProcessesWith(windows_work), ::testing::SizeIs(1)) << "docker.exe is not running";

  for (Node* n : {&linux_, &windows_}) n->program->Signal(SIGINT);
  const std::regex stopping("stopping on SIGINT: .*");
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(n->program->WaitForLog(stopping, 1, kWait)) << n->label << ": " << n->program->Err();
  }
  // Work that comes meanwhile is refused.
  for (Node* n : {&linux_, &windows_}) {
    n->peer->SendText(assign("job-2", "unused"));
    ASSERT_TRUE(n->WaitFor("job.failed")) << n->label << ": " << n->program->Err();
  }
  for (Node* n : {&linux_, &windows_}) n->program->Signal(SIGINT);
  for (Node* n : {&linux_, &windows_}) {
    EXPECT_EQ(n->program->Wait(kWait), 0) << n->label << ": " << n->program->Err();
    EXPECT_EQ(n->program->term_signal(), 0) << n->label;
  }
  for (const char* type : {"job.accepted", "job.started", "job.failed", "job.completed"}) {
    EXPECT_EQ(windows_.Of(type), linux_.Of(type)) << type;
  }
  EXPECT_THAT(windows_.Of("job.failed"), ::testing::SizeIs(2));
  EXPECT_EQ(windows_.Log(), linux_.Log());
  EXPECT_FALSE(fs::exists(windows_.dir / "talvoro-work" / "job-1"));
  EXPECT_THAT(ProcessesWith(windows_work), ::testing::IsEmpty()) << "docker.exe outlived the stop";
}


// The owner's limits act alike on both systems. On two processors (the
// test's own affinity, which both programs inherit; Wine's follows it),
// maxCpuPercent 50 leaves one job slot of the eight that maxConcurrentJobs
// asks for, and allowedJobTypes refuses a type it does not name, once that
// job has its slot: a job that waits holds the slot, the refusal and the
// next job come after it.
TEST_F(WindowsStartTest, OwnerLimitsActAlike) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int picked = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  if (picked < 2) GTEST_SKIP() << "fewer than two processors";
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  extra_node_yaml_ =
      "    maxConcurrentJobs: 8\n"
      "    allowedJobTypes: [echo.v1]\n"
      "    limits:\n"
      "        maxCpuPercent: 50\n";
  StartPair();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_FALSE(HasFatalFailure());

  auto assign = [](const std::string& id, const std::string& type, const json& input) {
    return json{{"type", "job.assign"},
                {"job", {{"id", id}, {"type", type}, {"inputJson", input}}}}
        .dump();
  };
  for (Node* n : {&linux_, &windows_}) {
    const auto path = [&](const char* name) {
      return n == &windows_ ? WindowsPath(n->dir / name) : (n->dir / name).string();
    };
    n->peer->SendText(assign("held", "echo.v1",
                             {{"startedTo", path("started")}, {"waitFor", path("go")}}));
    n->peer->SendText(assign("refused", "embedding.v1", json::object()));
    n->peer->SendText(assign("next", "echo.v1", json::object()));
  }
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(n->dir / "started"); }, kWait))
        << n->label << ": " << n->program->Err();
  }
  // One slot: while the first job waits, nothing else has been answered.
  std::this_thread::sleep_for(2s);
  for (Node* n : {&linux_, &windows_}) {
    EXPECT_THAT(n->Of("job.accepted"), ::testing::SizeIs(1)) << n->label;
    EXPECT_THAT(n->Of("job.failed"), ::testing::IsEmpty()) << n->label;
    std::ofstream(n->dir / "go") << "";
  }
  const auto trace = [](const Node& n) {
    std::vector<std::string> out;
    for (const WsMessage& m : n.peer->Messages()) {
      const json j = json::parse(m.data, nullptr, false);
      if (!j.is_object() || !j.contains("jobId")) continue;
      std::string line = j.value("jobId", "") + " " + j.value("type", "");
      if (j.contains("errorMessage")) line += ": " + j.value("errorMessage", "");
      out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> want = {
      "held job.accepted", "held job.started", "held job.completed",
      "refused job.failed: job type \"embedding.v1\" is not in node.allowedJobTypes",
      "next job.accepted", "next job.started", "next job.completed"};
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(n->WaitFor("job.completed", 2)) << n->label << ": " << n->program->Err();
    EXPECT_EQ(trace(*n), want) << n->label;
  }
}

// The schedule acts alike: outside its hours the node starts paused, says
// until when, dials nothing, and connects once the hours begin. The hours
// here begin on the next minute of the machine's local time and run until
// the minute before this one, the next day (a span over midnight), so the
// pause lasts less than a minute.
TEST_F(WindowsStartTest, ScheduleActsAlike) {
  // The span begins at the next minute; both programs must start before it
  // (under Wine a start takes seconds), so never in a minute's last 15 s.
  auto now = std::chrono::system_clock::now();
  if (const auto into = now - std::chrono::floor<std::chrono::minutes>(now);
      into > std::chrono::seconds(45)) {
    std::this_thread::sleep_for(std::chrono::minutes(1) - into + std::chrono::seconds(1));
    now = std::chrono::system_clock::now();
  }
  const std::string from = LocalHourMinute(now + std::chrono::minutes(1));
  const std::string to = LocalHourMinute(now - std::chrono::minutes(1));
  extra_yaml_ =
      "owner:\n"
      "  schedule:\n"
      "    - days: [sun, mon, tue, wed, thu, fri, sat]\n"
      "      from: \"" + from + "\"\n"
      "      to: \"" + to + "\"\n";
  ASSERT_NO_FATAL_FAILURE(StartPair());
  const std::regex paused("paused: schedule \\(until [A-Z][a-z]{2} " + from + "\\)");
  for (Node* n : {&linux_, &windows_}) {
    const auto log = n->Log();
    const auto at = [&](const std::function<bool(const std::string&)>& match) {
      return std::find_if(log.begin(), log.end(), match) - log.begin();
    };
    const auto pause_at = at([&](const std::string& l) { return std::regex_match(l, paused); });
    const auto resume_at = at([](const std::string& l) { return l == "resumed"; });
    const auto connect_at =
        at([](const std::string& l) { return l.rfind("connected as node", 0) == 0; });
    EXPECT_LT(pause_at, resume_at) << n->label << ": " << n->program->Err();
    EXPECT_LT(resume_at, connect_at) << n->label << ": " << n->program->Err();
    EXPECT_EQ(n->server->ConnectionCount(), 1u) << n->label;
  }
  EXPECT_EQ(windows_.Log(), linux_.Log());
}

// A program found by name is looked up on the search path alone: not in the
// current directory, and not beside talvoro-node.exe, where Windows's own
// search for a program to start looks first. A docker.exe in either place
// is neither reported nor run; on Linux the one in the current directory
// neither.
TEST_F(WindowsStartTest, DockerBesideTheProgramOrInTheCurrentDirectoryIsNotRun) {
  const fs::path bin = Dir("bin");
  fs::copy_file(exe_, bin / "talvoro-node.exe");
  fs::copy_file(windows_docker_, bin / "docker.exe");
  fs::copy_file(windows_docker_, Dir("windows") / "docker.exe");
  fs::copy_file(linux_docker_dir_ / "docker", Dir("linux") / "docker");
  docker_on_path_ = false;
  windows_exe_ = bin / "talvoro-node.exe";
  ASSERT_NO_FATAL_FAILURE(StartPair());

  const std::string greeting = windows_.Of("node.hello")[0];
  EXPECT_EQ(json::parse(greeting).at("capabilities").value("dockerAvailable", true), false)
      << greeting;
  EXPECT_EQ(greeting, AsWindows(linux_.Of("node.hello")[0]));

  linux_.peer->SendText(json{{"type", "job.assign"},
                             {"job",
                              {{"id", "job-1"},
                               {"type", "echo.v1"},
                               {"inputJson", {{"startedTo", (linux_.dir / "ran").string()}}}}}}
                            .dump());
  windows_.peer->SendText(
      json{{"type", "job.assign"},
           {"job",
            {{"id", "job-1"},
             {"type", "echo.v1"},
             {"inputJson", {{"startedTo", WindowsPath(windows_.dir / "ran")}}}}}}
          .dump());
  for (Node* n : {&linux_, &windows_}) {
    ASSERT_TRUE(n->WaitFor("job.failed") || n->WaitFor("job.completed"))
        << n->label << ": " << n->program->Err();
    EXPECT_THAT(n->Of("job.completed"), ::testing::IsEmpty()) << n->label;
    EXPECT_FALSE(fs::exists(n->dir / "ran")) << n->label << ": a docker off the search path ran";
  }
  for (const char* type : {"job.accepted", "job.started"}) {
    EXPECT_EQ(windows_.Of(type), linux_.Of(type)) << type;
  }
  EXPECT_THAT(windows_.Of("job.failed")[0], HasSubstr("docker")) << "the failure names no docker";
}


// ---- TLS set-up that no planted file changes ---------------------------------------

// The OpenSSL built for Windows would look for its configuration file as
// "\nonexistent\openssl.cnf" on the current drive, a folder any local user
// may create; from a current directory on Z: Wine reads it as the Unix
// /nonexistent/openssl.cnf. The test plants one there (and takes it away
// again): it is never read, and the control channel's floor holds anyway.
// A planted file that raises the minimum to TLS 1.3 would make a TLS 1.2
// server unreachable: the node reaches it. One that allows anonymous suites
// would hand the greeting to a server without a certificate: the node
// refuses that server.
struct PlantedCase {
  std::string name;
  std::string directives;  // of the file's [system_default_sect]
  WeakTlsServer::Offer offer;
  bool reached;  // whether the upgrade request got through
};

class WindowsPlantedTlsConfigTest : public WindowsTest,
                                    public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(WindowsPlantedTlsConfigTest, IsNotReadAndTheFloorHolds) {
  const fs::path planted_dir = "/nonexistent";
  if (fs::exists(planted_dir)) {
    GTEST_SKIP() << planted_dir.string() << " exists already: not this test's to change";
  }
  std::error_code ec;
  if (!fs::create_directory(planted_dir, ec)) {
    GTEST_SKIP() << "cannot create " << planted_dir.string() << " (" << ec.message()
                 << "): the test must run as root";
  }
  struct Unplant {
    fs::path dir;
    ~Unplant() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } unplant{planted_dir};
  std::ofstream(planted_dir / "openssl.cnf", std::ios::binary)
      << "openssl_conf = openssl_init\n"
         "[openssl_init]\n"
         "ssl_conf = ssl_sect\n"
         "[ssl_sect]\n"
         "system_default = system_default_sect\n"
         "[system_default_sect]\n"
      << GetParam().directives;

  auto cert = TestCertificate::Generate({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  const fs::path dir = Dir("windows");
  ASSERT_TRUE(cert->WriteCertFile((dir / "trusted.pem").string()));
  auto server = WeakTlsServer::Start(GetParam().offer, *cert);
  ASSERT_TRUE(server) << server.error().message();
  std::ofstream(dir / "talvoro-node.yaml", std::ios::binary)
      << "node:\n    name: planted\n    apiUrl: " << (*server)->HTTPBase()
      << "\n    nodeId: n-7\n    nodeKey: " << kKey << "\n";

  ProgramOptions o =
      prefix_->Options(exe_, {"start"}, {{"SSL_CERT_FILE", WindowsPath(dir / "trusted.pem")}});
  o.cwd = dir;
  Program node(std::move(o));
  ASSERT_TRUE(node.started());
  ASSERT_TRUE((*server)->WaitForConnections(1, kWait)) << node.Err();
  ASSERT_TRUE(Eventually([&] { return node.Err().find("agent stopped: ") != std::string::npos; },
                         kWait))
      << node.Err();
  if (GetParam().reached) {
    EXPECT_EQ((*server)->Handshakes(), 1u) << node.Err();
    EXPECT_THAT((*server)->Received(), HasSubstr("GET /ws/nodes HTTP/1.1"));
  } else {
    EXPECT_THAT(node.Err(), HasSubstr("agent stopped: dial: tls handshake with 127.0.0.1: "));
    EXPECT_EQ((*server)->Handshakes(), 0u) << node.Err();
    EXPECT_EQ((*server)->Received(), "");
  }
}

const std::vector<PlantedCase> kPlantedCases = {
    {"tls13_minimum_not_applied", "MinProtocol = TLSv1.3\n", WeakTlsServer::Offer::kTls12Only,
     true},
    {"anonymous_suites_not_allowed", "MinProtocol = TLSv1\nCipherString = aNULL:@SECLEVEL=0\n",
     WeakTlsServer::Offer::kAnonymousOnly, false},
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Planted, WindowsPlantedTlsConfigTest, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& param_info) {
                           return param_info.param.name;
                         });

// ---- many connection ends in a row ----------------------------------------------

// Two dozen connections of one Windows node, each ended right after its
// greeting (dropped without a close frame, or closed with 1000, 4001 or an
// empty close frame): every end is noticed within 5 s, a close answered
// with its code, the end logged as on Linux, and the node dials again.
// About two minutes: the fixed 5 s pause after each end.
TEST_F(WindowsTest, NoticesEveryEndOfManyConnectionsInARow) {
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const fs::path dir = Dir("windows");
  std::ofstream(dir / "talvoro-node.yaml", std::ios::binary)
      << "node:\n    name: e2e\n    apiUrl: " << (*server)->HTTPBase()
      << "\n    nodeId: n-7\n    nodeKey: " << kKey << "\n";
  ProgramOptions o = prefix_->Options(exe_, {"start"});
  o.cwd = dir;
  Program node(std::move(o));
  ASSERT_NO_FATAL_FAILURE(EndConnectionsRepeatedly(node, **server, 24, kWait, "windows"));
  EXPECT_TRUE(node.Running()) << node.Err();
}

// ---- start as a Windows service ---------------------------------------------------

// talvoro-node.exe registered and started as a service by Wine's service
// manager, as the installer registers it (its configuration in
// %ProgramData%\talvoro-node): it connects and greets as the Windows
// program, reports itself running, and `sc stop` is the orderly stop: the
// channel closed with 1001, the service STOPPED with exit code 0.
TEST_F(WindowsTest, RunsAsAServiceAndStopsInOrderOnScStop) {
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  WriteServiceConfig(**server);

  std::string query;
  // Whether `sc query` shows the service in that state within kWait.
  auto reaches = [&](const std::string& state) { return ServiceReaches(state, query); };
  const Ended created = CreateService();
  ASSERT_EQ(created.exit, 0) << created.out << created.err;
  const Ended started = Sc({"start", "talvoro-node"});
  ASSERT_EQ(started.exit, 0) << started.out << started.err;

  const std::shared_ptr<Peer> peer = (*server)->WaitForPeer(0, kWait);
  ASSERT_TRUE(peer) << "the service did not connect";
  ASSERT_TRUE(peer->WaitForMessages(1, kWait)) << "the service sent no greeting";
  // (Its text holds the node key: only its capabilities are shown.)
  const json hello = json::parse(peer->Messages()[0].data, nullptr, false);
  ASSERT_TRUE(hello.is_object());
  EXPECT_EQ(hello.value("type", ""), "node.hello");
  EXPECT_EQ(hello.value("nodeId", ""), "n-7");
  const json caps = hello.value("capabilities", json::object());
  EXPECT_EQ(caps.value("os", ""), "windows") << caps;
  EXPECT_EQ(caps.value("arch", ""), "amd64") << caps;
  ASSERT_TRUE(reaches("4")) << "never RUNNING:\n" << query;

  const auto sent = std::chrono::steady_clock::now();
  const Ended stopped = Sc({"stop", "talvoro-node"});
  EXPECT_EQ(stopped.exit, 0) << stopped.out << stopped.err;
  ASSERT_TRUE(reaches("1")) << "never STOPPED after sc stop:\n" << query;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::cout << "the service was STOPPED " << took.count() << " ms after sc stop:\n" << query;
  RecordProperty("service_stop_ms", static_cast<int>(took.count()));
  EXPECT_EQ(QueryField(query, "WIN32_EXIT_CODE"), "0") << query;
  const std::optional<WsFrame> close = peer->WaitForFrame(kOpClose, 10s);
  ASSERT_TRUE(close) << "no close frame after sc stop";
  EXPECT_EQ(close->CloseCode(), 1001);
}


// As a service (LocalSystem on Windows), the node refuses a configuration, or
// a working directory, that a folder anyone may write to holds: it stops
// with its fatal line's status (1: WIN32_EXIT_CODE 1066, SERVICE_EXIT_CODE
// 1) before it dials. Wine makes a folder's security descriptor from its
// Unix mode: mode 0777 lets Everyone write.
struct UntrustedCase {
  std::string name;
  bool config_open;  // the configuration in the open folder, else the working directory
};

class WindowsUntrustedServiceTest : public WindowsTest,
                                    public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(WindowsUntrustedServiceTest, RefusesAndStopsWithItsErrorCode) {
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const fs::path program_data = prefix_->path() / "drive_c" / "ProgramData";
  const fs::path data = program_data / "talvoro-node";
  const fs::path open = program_data / "talvoro-open";
  fs::create_directories(data);
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const bool config_open = GetParam().config_open;
  const fs::path config = (config_open ? open : data) / "talvoro-node.yaml";
  std::ofstream(config, std::ios::binary)
      << "node:\n    name: e2e\n    apiUrl: " << (*server)->HTTPBase()
      << "\n    nodeId: n-7\n    nodeKey: " << kKey
      << (config_open ? "" : "\n    workingDir: C:\\ProgramData\\talvoro-open\\work") << "\n";

  const std::string config_arg = std::string("C:\\ProgramData\\") +
                                 (config_open ? "talvoro-open" : "talvoro-node") +
                                 "\\talvoro-node.yaml";
  const Ended created = Sc({"create", "talvoro-node", "binPath=",
                            "\"" + WindowsPath(exe_) + "\" start --config " + config_arg});
  ASSERT_EQ(created.exit, 0) << created.out << created.err;
  (void)Sc({"start", "talvoro-node"});
  std::string query;
  ASSERT_TRUE(Eventually([&] {
    query = Sc({"query", "talvoro-node"}).out;
    return QueryField(query, "STATE") == "1" && QueryField(query, "WIN32_EXIT_CODE") != "0";
  }, kWait))
      << "not STOPPED with an error:\n" << query;
  EXPECT_EQ(QueryField(query, "WIN32_EXIT_CODE"), "1066") << query;
  EXPECT_EQ(QueryField(query, "SERVICE_EXIT_CODE"), "1") << query;
  EXPECT_EQ((*server)->WaitForPeer(0, 1s), nullptr) << "the service dialled";
  (void)Sc({"delete", "talvoro-node"});
}

const std::vector<UntrustedCase> kUntrustedCases = {
    {"configuration", true},
    {"working_directory", false},
};

void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Untrusted, WindowsUntrustedServiceTest,
                         ::testing::ValuesIn(kUntrustedCases),
                         [](const ::testing::TestParamInfo<UntrustedCase>& param_info) {
                           return param_info.param.name;
                         });

// As a service, docker is taken only from a folder that administrators alone
// can change: a docker.exe in a folder anyone may write to (mode 0777: Wine
// lets Everyone write) that the system's PATH names is passed over, so the
// greeting says there is none; the same program in a folder of the
// service's own is found (the control).
class WindowsServiceDockerTest : public WindowsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowsServiceDockerTest, TakesDockerOnlyFromAFolderOfAdministrators) {
  const bool open_folder = GetParam();
  const fs::path docker = *WindowsBuildDir() / "tests" / "fake-docker" / "docker.exe";
  if (!fs::exists(docker)) GTEST_SKIP() << docker.string() << " does not exist";
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const fs::path bin = prefix_->path() / "drive_c" / "ProgramData" / "talvoro-bin";
  fs::create_directories(bin);
  if (open_folder) fs::permissions(bin, fs::perms::all);
  fs::copy_file(docker, bin / "docker.exe");
  WriteServiceConfig(**server);

  auto run = [this](const std::string& exe, std::vector<std::string> args) {
    Program p(prefix_->Options(exe, std::move(args)));
    return WaitEnded(p);
  };
  // The system's PATH, as the service manager hands it to its services
  // (read when its session starts: the session is ended, and the next
  // program begins a new one).
  const Ended reg = run("reg", {"add", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d",
                                "C:\\ProgramData\\talvoro-bin;C:\\windows\\system32;C:\\windows", "/f"});
  ASSERT_EQ(reg.exit, 0) << reg.out << reg.err;
  ASSERT_TRUE(prefix_->EndSession());
  const Ended created = CreateService();
  ASSERT_EQ(created.exit, 0) << created.out << created.err;
  (void)Sc({"start", "talvoro-node"});
  const std::shared_ptr<Peer> peer = (*server)->WaitForPeer(0, kWait);
  ASSERT_TRUE(peer) << "the service did not connect";
  ASSERT_TRUE(peer->WaitForMessages(1, kWait));
  const json hello = json::parse(peer->Messages()[0].data, nullptr, false);
  EXPECT_EQ(hello.value("capabilities", json::object()).value("dockerAvailable", !open_folder),
            !open_folder)
      << hello.value("capabilities", json::object());
  (void)Sc({"stop", "talvoro-node"});
}

INSTANTIATE_TEST_SUITE_P(Folders, WindowsServiceDockerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "OpenFolder" : "AdministratorsFolder");
                         });

// ---- against the local hub ------------------------------------------------------

// Every JSON line of a streamed admin answer until it ends.
std::vector<json> ReadStream(devhub::testing::LineStream& stream) {
  std::vector<json> lines;
  while (std::optional<std::string> line = stream.Next(kWait)) lines.push_back(json::parse(*line));
  return lines;
}

// The node's messages ("event":"message") among the lines of a stream.
std::vector<json> NodeMessages(const std::vector<json>& lines) {
  std::vector<json> found;
  for (const json& l : lines) {
    if (l.value("event", "") == "message") found.push_back(l.value("message", json::object()));
  }
  return found;
}

// talvoro-node.exe against the Linux talvoro-devhub (serve and
// chat-backend), seen through the hub's admin interface: registered for
// grid and realtime work with the owner's credentials from the
// environment, online as a Windows node, an echo job run through
// docker.exe, a chat relayed token by token, and stopped by Ctrl-C.
// The Services console's Pause and Resume (sent as it sends them, through
// ControlService: Wine's sc has no pause or continue) are the owner's pause:
// Paused once the channel closed with 1001, and on Continue Running and
// connected again at once.
TEST_F(WindowsTest, TheServicesPauseAndContinueAreTheOwnersPause) {
  const fs::path control = *WindowsBuildDir() / "internal" / "platform" / "service_control.exe";
  if (!fs::exists(control)) GTEST_SKIP() << control.string() << " does not exist";
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const fs::path data = WriteServiceConfig(**server);
  auto send = [&](const std::string& what) {
    Program p(prefix_->Options(control, {"talvoro-node", what}));
    return WaitEnded(p);
  };
  std::string query;
  auto reaches = [&](const std::string& state) { return ServiceReaches(state, query); };
  ASSERT_EQ(CreateService().exit, 0);
  ASSERT_EQ(Sc({"start", "talvoro-node"}).exit, 0);
  const std::shared_ptr<Peer> peer = (*server)->WaitForPeer(0, kWait);
  ASSERT_TRUE(peer) << "the service did not connect";
  ASSERT_TRUE(peer->WaitForMessages(1, kWait));
  peer->SendText(R"({"type":"hello.ok"})");
  ASSERT_TRUE(reaches("4")) << "never RUNNING:\n" << query;

  const Ended paused = send("pause");
  ASSERT_EQ(paused.exit, 0) << paused.out << paused.err;
  ASSERT_TRUE(reaches("7")) << "never PAUSED:\n" << query;
  const std::optional<WsFrame> close = peer->WaitForFrame(kOpClose, kWait);
  ASSERT_TRUE(close) << "no close frame after the pause";
  EXPECT_EQ(close->CloseCode(), 1001);
  EXPECT_TRUE(fs::exists(data / "talvoro-node-paused.json"));
  EXPECT_EQ((*server)->ConnectionCount(), 1u);

  const Ended continued = send("continue");
  ASSERT_EQ(continued.exit, 0) << continued.out << continued.err;
  ASSERT_TRUE(reaches("4")) << "never RUNNING again:\n" << query;
  const std::shared_ptr<Peer> again = (*server)->WaitForPeer(1, kWait);
  ASSERT_TRUE(again) << "no connection after Continue";
  ASSERT_TRUE(again->WaitForMessages(1, kWait));
  EXPECT_NE(again->Messages()[0].data.find("\"node.hello\""), std::string::npos);

  EXPECT_EQ(Sc({"stop", "talvoro-node"}).exit, 0);
  ASSERT_TRUE(reaches("1")) << "never STOPPED after sc stop:\n" << query;
  EXPECT_EQ(QueryField(query, "WIN32_EXIT_CODE"), "0") << query;
}

TEST_F(WindowsTest, RegistersServesAndStopsAgainstTheLocalHub) {
  namespace admin = devhub::testing;
  const fs::path windows_docker = *WindowsBuildDir() / "tests" / "fake-docker" / "docker.exe";
  ASSERT_TRUE(fs::exists(windows_docker)) << windows_docker;
  const fs::path hub_dir = Dir("hub"), node_dir = Dir("windows");
  const std::string reply = "Tokens arrive one word at a time \u2014 from the backend.";
  std::ofstream(hub_dir / "password") << kOwnerPassword << "\n";

  const fs::path devhub = BuiltProgram("talvoro-devhub");
  auto backend = Program::Start(devhub,
                                {"chat-backend", "--listen", "127.0.0.1:0", "--model",
                                 "talvoro-demo", "--reply", reply, "--token-delay-ms", "20"},
                                hub_dir, "backend");
  const std::string backend_url = backend->FirstLine();
  ASSERT_FALSE(backend_url.empty()) << backend->Err();
  auto hub = Program::Start(devhub,
                            {"serve", "--listen", "127.0.0.1:0", "--email", "owner@example.com",
                             "--password-file", (hub_dir / "password").string()},
                            hub_dir, "hub");
  const std::string hub_url = hub->FirstLine();
  ASSERT_FALSE(hub_url.empty()) << hub->Err();
  const int hub_port = std::stoi(hub_url.substr(hub_url.rfind(':') + 1));

  // register, the configuration file in the current directory (the default).
  const Ended registered = RunWindows(
      {"register", "--api", hub_url, "--name", "windows-node", "--realtime",
       "--realtime-provider", "openai_compatible", "--realtime-base-url", backend_url + "/v1"},
      node_dir,
      {{"NODE_EMAIL", "owner@example.com"}, {"NODE_PASSWORD", std::string(kOwnerPassword)}});
  ASSERT_EQ(registered.exit, 0) << registered.out << registered.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      registered.out, m,
      std::regex("^registered node (\\S+) \u2014 config written to talvoro-node.yaml\n")))
      << registered.out;
  const std::string id = m[1];
  const std::string config = ReadAll(node_dir / "talvoro-node.yaml");
  const std::size_t key_at = config.find("    nodeKey: ");
  ASSERT_NE(key_at, std::string::npos) << "no node key in the configuration file";
  RegisterSecret("node key", config.substr(key_at + 13, config.find('\n', key_at) - key_at - 13));
  EXPECT_THAT(config, HasSubstr("    baseUrl: " + backend_url + "/v1\n"));

  // start: online at the hub as a Windows node with docker.exe found.
  ProgramOptions o =
      prefix_->Options(exe_, {"start"},
                       {{"FAKE_DOCKER_STATE", WindowsPath(node_dir / "docker-state")}},
                       {windows_docker.parent_path()});
  o.cwd = node_dir;
  Program node(std::move(o));
  std::optional<json> online;
  Eventually(
      [&] {
        const admin::Reply r = admin::Get(hub_port, "/admin/nodes");
        const json answer = json::parse(r.status == 200 ? r.body : "{}");
        for (const json& n : answer.value("nodes", json::array())) {
          if (n.value("nodeId", "") == id) online = n;
        }
        return online.has_value() || !node.Running();
      },
      kWait);
  ASSERT_TRUE(online) << node.Err();
  const json caps = online->value("capabilities", json::object());
  EXPECT_EQ(caps.value("os", ""), "windows") << caps;
  EXPECT_EQ(caps.value("arch", ""), "amd64") << caps;
  EXPECT_EQ(caps.value("modes", json()), json::array({"grid", "realtime"})) << caps;
  EXPECT_EQ(caps.value("dockerAvailable", false), true) << caps;
  EXPECT_EQ(caps.value("loadedModels", json()), json::array({"talvoro-demo"})) << caps;

  // A grid job pushed through the hub, run by docker.exe; its result at the hub.
  const json input = {{"text", "h\u00e9 \u2014 through the hub"}};
  auto job = admin::LineStream::Open(
      hub_port, devhub::http::verb::post, "/admin/nodes/" + id + "/jobs",
      json{{"id", "job-hub"}, {"type", "echo.v1"}, {"inputJson", input}}.dump());
  ASSERT_EQ(job->status(), 200);
  const std::vector<json> job_messages = NodeMessages(ReadStream(*job));
  std::vector<std::string> job_types;
  for (const json& msg : job_messages) job_types.push_back(msg.value("type", ""));
  EXPECT_EQ(job_types, (std::vector<std::string>{"job.accepted", "job.started", "job.completed"}))
      << node.Err();
  ASSERT_FALSE(job_messages.empty());
  EXPECT_EQ(job_messages.back().value("outputJson", json()).value("echo", json()), input)
      << job_messages.back();
  // (The job's directory goes after its result is sent.)
  EXPECT_TRUE(
      Eventually([&] { return !fs::exists(node_dir / "talvoro-work" / "job-hub"); }, kWait));

  // A chat pushed through the hub, relayed from the backend token by token.
  auto chat = admin::LineStream::Open(
      hub_port, devhub::http::verb::post, "/admin/nodes/" + id + "/chats",
      json{{"model", "talvoro-demo"},
           {"messages", json::array({{{"role", "user"}, {"content", "Hello?"}}})}}
          .dump());
  ASSERT_EQ(chat->status(), 200);
  const std::vector<json> chat_messages = NodeMessages(ReadStream(*chat));
  ASSERT_FALSE(chat_messages.empty()) << node.Err();
  EXPECT_EQ(chat_messages.back().value("type", ""), "realtime.chat.done") << chat_messages.back();
  std::string text;
  std::size_t tokens = 0;
  for (const json& msg : chat_messages) {
    if (msg.value("type", "") != "realtime.chat.token") continue;
    text += msg.value("text", "");
    ++tokens;
  }
  EXPECT_EQ(text, reply);
  EXPECT_GT(tokens, 1u);

  // Ctrl-C: the orderly stop, status 0, and the hub lists the node no more.
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(kWait), 0) << node.Err();
  EXPECT_EQ(node.term_signal(), 0);
  ASSERT_FALSE(node.Log().empty());
  EXPECT_EQ(node.Log().back(), "stopped");
  EXPECT_TRUE(Eventually([&] {
    return admin::Get(hub_port, "/admin/nodes").body.find(id) == std::string::npos;
  }, kWait)) << hub->Err();
}

}  // namespace
}  // namespace talvoro::testing
