// Runs the built talvoro-node program and checks what it prints and how it
// ends, the way its user sees it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/api_server_double.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ProgramPath() {
  if (const char* dir = std::getenv("TALVORO_TEST_BIN_DIR")) {
    return fs::path(dir) / "cmd" / "talvoro-node" / "talvoro-node";
  }
  // Run by hand: the program is built next to this test.
  return fs::read_symlink("/proc/self/exe").parent_path() / "talvoro-node";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "talvoro-node-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child's environment: ours without proxy settings, so that connections
// to loopback are made directly.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    const std::string_view name = v.substr(0, v.find('='));
    bool proxy = false;
    for (std::string_view p : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                               "http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
      proxy = proxy || name == p;
    }
    if (!proxy) env.emplace_back(v);
  }
  return env;
}

struct SpawnOptions {
  std::optional<fs::path> cwd = {};
  int stdout_fd = -1;  // file or pipe for the child's standard output
  int stderr_fd = -1;
};

// Starts the program with args; the caller waits for or kills the child.
pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& opts) {
  const std::string program = ProgramPath().string();
  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, opts.stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, opts.stderr_fd, STDERR_FILENO);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd->c_str());

  // The child starts with SIGPIPE at its default action, as from a shell,
  // whatever this test process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for the child; kills it when it has not ended within the limit, which
// only a hanging program reaches.
std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "program did not end within " << limit.count() << "s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  ADD_FAILURE() << "program ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  return std::nullopt;
}

struct Outcome {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

Outcome RunProgram(const std::vector<std::string>& args, std::optional<fs::path> cwd = std::nullopt) {
  TempDir capture;
  const fs::path out_path = capture.path() / "stdout";
  const fs::path err_path = capture.path() / "stderr";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Outcome o;
  const pid_t pid = Spawn(args, {.cwd = std::move(cwd), .stdout_fd = out_fd, .stderr_fd = err_fd});
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) return o;
  o.exit = WaitExit(pid);
  o.out = ReadAll(out_path);
  o.err = ReadAll(err_path);
  return o;
}

const char kUsage[] =
    "talvoro-node 0.1.0\n"
    "usage: talvoro-node <register|start|status|benchmark|warmup|test-job|test-chat>\n"
    "  register --realtime --realtime-base-url <url> [--realtime-models a,b]  # serve chat, earn TVR\n";

std::string Listing(const std::string& command) {
  return "Usage of " + command +
         ":\n"
         "  -config string\n"
         "    \tconfig path (default \"talvoro-node.yaml\")\n";
}

// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

struct CommandCase {
  const char* what;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
};

// Names the case in test listings by what it checks.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }

class CommandTableTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTableTest, OutputAndExitStatus) {
  const CommandCase& c = GetParam();
  const Outcome o = RunProgram(c.args);
  EXPECT_EQ(o.exit, c.exit) << c.what;
  EXPECT_EQ(o.out, c.out) << c.what;
  EXPECT_EQ(o.err, c.err) << c.what;
}

std::string NoOp(const std::string& word) {
  return "talvoro-node 0.1.0: \"" + word + "\" is a no-op in this build\n";
}

INSTANTIATE_TEST_SUITE_P(
    Words, CommandTableTest,
    testing::Values(
        CommandCase{"no command word", {}, 1, kUsage, ""},
        CommandCase{"empty command word", {""}, 1, kUsage, ""},
        CommandCase{"help flag is not a word", {"-h"}, 1, kUsage, ""},
        CommandCase{"help word", {"help"}, 1, kUsage, ""},
        CommandCase{"letter case matters", {"Start"}, 1, kUsage, ""},
        CommandCase{"no prefixes", {"stat"}, 1, kUsage, ""},
        CommandCase{"register is not in this build", {"register", "--name", "x"}, 1, kUsage, ""},
        CommandCase{"benchmark", {"benchmark"}, 0, NoOp("benchmark"), ""},
        CommandCase{"warmup", {"warmup"}, 0, NoOp("warmup"), ""},
        CommandCase{"test-job", {"test-job"}, 0, NoOp("test-job"), ""},
        CommandCase{"update, though not listed", {"update"}, 0, NoOp("update"), ""},
        CommandCase{"no-op words parse no flags", {"warmup", "--bogus", "-h"}, 0,
                    NoOp("warmup"), ""},
        CommandCase{"test-chat ignores its arguments", {"test-chat", "--x", "y", "-h"}, 0,
                    "test-chat: start the agent and send a realtime request from the API\n",
                    ""}));

INSTANTIATE_TEST_SUITE_P(
    Flags, CommandTableTest,
    testing::Values(
        CommandCase{"start, undefined flag", {"start", "--nope"}, 2, "",
                    "flag provided but not defined: -nope\n" + Listing("start")},
        CommandCase{"status, undefined flag with value", {"status", "-v=1"}, 2, "",
                    "flag provided but not defined: -v\n" + Listing("status")},
        CommandCase{"start, bad syntax", {"start", "---config"}, 2, "",
                    "bad flag syntax: ---config\n" + Listing("start")},
        CommandCase{"status, bad syntax", {"status", "-=x"}, 2, "",
                    "bad flag syntax: -=x\n" + Listing("status")},
        CommandCase{"start, missing argument", {"start", "--config"}, 2, "",
                    "flag needs an argument: -config\n" + Listing("start")},
        CommandCase{"status, missing argument", {"status", "-config"}, 2, "",
                    "flag needs an argument: -config\n" + Listing("status")},
        CommandCase{"start -h", {"start", "-h"}, 0, "", Listing("start")},
        CommandCase{"start --help", {"start", "--help"}, 0, "", Listing("start")},
        CommandCase{"status -help", {"status", "-help"}, 0, "", Listing("status")},
        CommandCase{"status --h after a good flag", {"status", "--config", "x.yaml", "--h"}, 0,
                    "", Listing("status")}));

class ConfigFileTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ConfigFileTest, MissingFileIsOneFatalLine) {
  const std::string missing = (dir_.path() / "absent.yaml").string();
  for (const char* command : {"status", "start"}) {
    const Outcome o = RunProgram({command, "--config", missing});
    EXPECT_EQ(o.exit, 1) << command;
    EXPECT_EQ(o.out, "") << command;
    EXPECT_TRUE(std::regex_match(o.err, std::regex(kStamp + "open " + missing + ": [^\n]+\n")))
        << command << ": " << o.err;
  }
}

TEST_F(ConfigFileTest, StatusLine) {
  const struct {
    const char* what;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"name with a quote and a line feed stays on one line",
       "node:\n"
       "    name: \"say \\\"hi\\\"\\nthere\"\n"
       "    apiUrl: http://127.0.0.1:9\n"
       "    nodeId: n-42\n"
       "    nodeKey: secret-key\n"
       "    modes:\n"
       "        - grid\n"
       "        - realtime\n"
       "realtime:\n"
       "    apiKey: secret-api-key\n",
       "node \"say \\\"hi\\\"\\nthere\" id=n-42 api=http://127.0.0.1:9 modes=[grid realtime]\n"},
      {"no modes at all", "node:\n    name: box\n    nodeId: n-1\n    apiUrl: https://api.example\n",
       "node \"box\" id=n-1 api=https://api.example modes=[]\n"},
      {"empty list of modes", "node:\n    name: box\n    modes: []\n",
       "node \"box\" id= api= modes=[]\n"},
      {"empty file", "", "node \"\" id= api= modes=[]\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write("node.yaml", c.yaml);
    const Outcome o = RunProgram({"status", "--config", path});
    EXPECT_EQ(o.exit, 0) << c.what;
    EXPECT_EQ(o.out, c.want) << c.what;
    EXPECT_EQ(o.err, "") << c.what;
  }
}

TEST_F(ConfigFileTest, StatusIgnoresWordsAfterTheFlags) {
  const std::string path = dir_.Write("node.yaml", "node:\n    name: box\n    modes: [grid]\n");
  const Outcome o = RunProgram({"status", "-config=" + path, "extra", "--nope", "-h"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "node \"box\" id= api= modes=[grid]\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(ConfigFileTest, DefaultPathIsInTheCurrentDirectory) {
  dir_.Write("talvoro-node.yaml", "node:\n    name: here\n    nodeId: n-7\n");
  const Outcome o = RunProgram({"status"}, dir_.path());
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "node \"here\" id=n-7 api= modes=[]\n");
}

// The reader of standard output went away: the write fails and is ignored,
// and the program still ends with its own status instead of a signal.
TEST(OutputTest, ClosedStandardOutputIsIgnored) {
  const struct {
    std::vector<std::string> args;
    int exit;
  } cases[] = {{{"update"}, 0}, {{}, 1}};
  for (const auto& c : cases) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    TempDir capture;
    const fs::path err_path = capture.path() / "stderr";
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t pid = Spawn(c.args, {.stdout_fd = out[1], .stderr_fd = err_fd});
    ::close(out[1]);
    ::close(err_fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), c.exit);
    EXPECT_EQ(ReadAll(err_path), "");
  }
}

// start against an address where nothing listens: the loop logs the failed
// connection and carries on. The program is killed once the first line is in.
TEST_F(ConfigFileTest, StartLogsFailedConnectionAndKeepsRunning) {
  // Port 1 on loopback: nothing listens there, so every dial is refused.
  const std::string path = dir_.Write(
      "node.yaml", "node:\n    name: box\n    apiUrl: http://127.0.0.1:1\n    nodeId: n-1\n"
                   "    maxConcurrentJobs: -3\n");
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  TempDir capture;
  const int out_fd = ::open((capture.path() / "stdout").c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t pid = Spawn({"start", "--config", path}, {.stdout_fd = out_fd, .stderr_fd = err[1]});
  ::close(out_fd);
  ::close(err[1]);
  ASSERT_GT(pid, 0);

  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;  // the program ended: checked below
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  const bool still_running = ::waitpid(pid, &status, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(err[0]);

  EXPECT_TRUE(still_running);
  const std::string first_line = got.substr(0, got.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(
      first_line, std::regex(kStamp + "agent stopped: dial: [^\n]* \u2014 reconnecting in 5s\n")))
      << got;
  EXPECT_EQ(ReadAll(capture.path() / "stdout"), "");
}

// start against a server: the greeting on every connection, the server's
// refusal logged, and the next connection after the 5-second pause, for as
// long as the program runs. The node key never reaches the log.
TEST_F(ConfigFileTest, StartGreetsAndReconnectsAfterTheServerRefusesIt) {
  auto server = talvoro::testing::ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string path = dir_.Write(
      "node.yaml", "node:\n    name: box\n    apiUrl: " + (*server)->HTTPBase() +
                       "\n    nodeId: n-1\n    nodeKey: secret-key-1\n"
                       "    modes: [grid, realtime]\n");
  TempDir capture;
  const fs::path err_path = capture.path() / "stderr";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t pid = Spawn({"start", "--config", path}, {.stdout_fd = err_fd, .stderr_fd = err_fd});
  ::close(err_fd);
  ASSERT_GT(pid, 0);
  struct Killer {
    pid_t pid;
    ~Killer() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } killer{pid};

  std::vector<nlohmann::json> hellos;
  std::chrono::steady_clock::time_point refused_at;
  for (std::size_t i = 0; i < 2; ++i) {
    auto peer = (*server)->WaitForPeer(i, 20s);
    ASSERT_TRUE(peer) << "connection " << i;
    if (i == 1) {
      // Measured from the refusal: the pause alone is 5 s.
      EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 4500ms);
    }
    EXPECT_EQ(peer->Target(), "/ws/nodes");
    ASSERT_TRUE(peer->WaitForMessages(1, 10s));
    const std::string text = peer->Messages()[0].data;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    hellos.push_back(nlohmann::json::parse(text, nullptr, false));
    if (i == 0) {
      refused_at = std::chrono::steady_clock::now();
      peer->SendText(R"({"type":"hello.rejected","reason":"unknown node"})");
      EXPECT_TRUE(peer->WaitForClosed(5s));
    }
  }
  for (const auto& hello : hellos) {
    ASSERT_TRUE(hello.is_object());
    EXPECT_EQ(hello["type"], "node.hello");
    EXPECT_EQ(hello["agentVersion"], "0.1.0");
    EXPECT_EQ(hello["nodeId"], "n-1");
    EXPECT_EQ(hello["nodeKey"], "secret-key-1");
    // Realtime is off, so "realtime" is not advertised.
    EXPECT_EQ(hello["capabilities"]["modes"], nlohmann::json::array({"grid"}));
    EXPECT_EQ(hello["capabilities"]["loadedModels"], nlohmann::json::array());
  }

  // The greeting goes out before "connected as node" is logged, so the
  // second line may still be on its way when the second greeting arrived.
  const std::regex second_connect("connected as node n-1\n[\\s\\S]*connected as node n-1\n");
  std::string log = ReadAll(err_path);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !std::regex_search(log, second_connect) && std::chrono::steady_clock::now() < until;
       log = ReadAll(err_path)) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(kStamp + "connected as node n-1\n" + kStamp +
                      "agent stopped: hello rejected: unknown node \u2014 reconnecting in 5s\n" +
                      kStamp + "connected as node n-1\n")))
      << log;
  EXPECT_EQ(log.find("secret-key-1"), std::string::npos) << log;
}

}  // namespace
