// Runs the built talvoro-devhub program the way the demo script does: reads
// the address it prints, talks to it, stops it with SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"
#include "tests/support/secrets.h"

extern char** environ;

namespace talvoro::devhub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path ProgramPath() {
  if (const char* dir = std::getenv("TALVORO_TEST_BIN_DIR")) {
    return fs::path(dir) / "cmd" / "talvoro-devhub" / "talvoro-devhub";
  }
  return fs::read_symlink("/proc/self/exe").parent_path() / "talvoro-devhub";
}

// A running talvoro-devhub with its standard output and error on pipes. What
// it writes goes to the suite's output record (tests/support/secrets.h).
class Program {
 public:
  // env: extra NAME=value entries; DEVHUB_* variables of the test's own
  // environment are not passed on.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> argv_s = {ProgramPath().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("DEVHUB_")) continue;
      env_s.push_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    for (auto& e : env_s) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    (void)Stderr();  // the rest, for the record
    ::close(out_);
    ::close(err_);
  }

  // The first line on standard output, or "" when none came within 10 s.
  std::string FirstLine() {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1 || ::read(out_, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    talvoro::testing::RecordOutput("talvoro-devhub stdout", line);
    return line;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end (10 s at most); the exit status, or -1.
  int Wait() {
    for (int i = 0; i < 1000 && !status_; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_.value_or(-1);
  }

  // Everything written to standard error (after the program ended).
  std::string Stderr() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    talvoro::testing::RecordOutput("talvoro-devhub stderr", text);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

int PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

TEST(DevhubProgramTest, ServesUntilSIGTERMAndNeverLogsASecret) {
  const std::string password(talvoro::testing::kOwnerPassword);
  const fs::path password_file = fs::temp_directory_path() / ("devhub-pw-" + std::to_string(::getpid()));
  std::ofstream(password_file) << password << "\n";

  // The password from the environment, then from a file.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> ways = {
      {{"serve", "--listen", "127.0.0.1:0"},
       {"DEVHUB_EMAIL=owner@example.net", "DEVHUB_PASSWORD=" + password}},
      {{"serve", "--listen=127.0.0.1:0", "--email", "owner@example.net", "--password-file",
        password_file.string()},
       {}},
  };
  for (const auto& [args, env] : ways) {
    Program hub(args, env);
    const std::string url = hub.FirstLine();
    ASSERT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+")) << hub.Stderr();
    const int port = PortOf(url);

    const testing::Reply login = testing::PostJSON(
        port, "/api/auth/login", json{{"email", "owner@example.net"}, {"password", password}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = json::parse(login.body)["accessToken"];
    talvoro::testing::RegisterSecret("access token", token);
    const testing::Reply reg = testing::PostJSON(port, "/api/nodes/register", R"({"name":"n"})",
                                                 {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(reg.status, 201) << reg.body;
    const json node = json::parse(reg.body);
    talvoro::testing::RegisterSecret("node key", node.value("nodeKey", "no key given"));

    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(), 0);
    const std::string log = hub.Stderr();
    EXPECT_THAT(log, HasSubstr("registered node " + node["nodeId"].get<std::string>()));
    for (const std::string& secret : {password, token, node["nodeKey"].get<std::string>()}) {
      EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
  }
  fs::remove(password_file);
}

TEST(DevhubProgramTest, ChatBackendServesUntilSIGINT) {
  Program backend({"chat-backend", "--listen", "127.0.0.1:0", "--model", "m7"}, {});
  const std::string url = backend.FirstLine();
  ASSERT_FALSE(url.empty()) << backend.Stderr();
  const testing::Reply models = testing::Get(PortOf(url), "/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_THAT(models.body, HasSubstr("\"m7\""));
  backend.Signal(SIGINT);
  EXPECT_EQ(backend.Wait(), 0);
}

TEST(DevhubProgramTest, FailsWithAClearSentence) {
  Program holder({"chat-backend", "--listen", "127.0.0.1:0"}, {});
  const std::string taken = holder.FirstLine().substr(std::string("http://").size());
  ASSERT_FALSE(taken.empty());

  const std::vector<std::string> account = {"DEVHUB_EMAIL=a@b.c", "DEVHUB_PASSWORD=pw"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {{"serve", "--listen", "127.0.0.1:0"}, {}, 1, "no account: set DEVHUB_EMAIL and DEVHUB_PASSWORD"},
      {{"serve", "--listen", "127.0.0.1:0"}, {"DEVHUB_EMAIL=a@b.c"}, 1, "no account"},
      {{"serve", "--listen", taken}, account, 1, "listen " + taken + ": Address already in use"},
      {{"serve", "--listen", "127.0.0.1"}, account, 1, "expected host:port"},
      {{"serve", "--password-file", "/nonexistent/pw"}, {"DEVHUB_EMAIL=a@b.c"}, 1, "password file: "},
      {{"chat-backend", "--listen", taken}, {}, 1, "Address already in use"},
      {{"chat-backend", "--token-delay-ms", "soon"}, {}, 1, "--token-delay-ms must be"},
      {{"serve", "--no-such-flag"}, account, 2, "flag provided but not defined: -no-such-flag"},
  };
  for (const auto& c : cases) {
    Program p(c.args, c.env);
    EXPECT_EQ(p.Wait(), c.status) << c.message;
    EXPECT_THAT(p.Stderr(), HasSubstr(c.message));
  }

  Program usage({}, {});
  EXPECT_EQ(usage.Wait(), 1);
  EXPECT_THAT(usage.FirstLine(), HasSubstr("talvoro-devhub"));
}

}  // namespace
}  // namespace talvoro::devhub
