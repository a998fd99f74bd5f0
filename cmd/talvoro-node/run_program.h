// Runs the built talvoro-node program the way its user does, for the tests
// of its commands: arguments, environment, working directory, and what it
// writes and how it ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/secrets.h"

extern char** environ;

namespace talvoro::cmd::runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path ProgramPath() {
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

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Variables to set (a value) or remove (nullopt) in the child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The child's environment: ours without proxy settings, so that connections
// to loopback are made directly, and without the owner's credentials of
// register, so that only a test's own settings count; then `changes`.
inline std::vector<std::string> ChildEnvironment(const EnvChanges& changes = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    const std::string_view name = v.substr(0, v.find('='));
    bool drop = false;
    for (std::string_view p : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                               "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                               "NODE_EMAIL", "NODE_PASSWORD"}) {
      drop = drop || name == p;
    }
    for (const auto& [changed, value] : changes) drop = drop || name == changed;
    if (!drop) env.emplace_back(v);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

struct SpawnOptions {
  std::optional<fs::path> cwd = {};
  int stdout_fd = -1;  // file or pipe for the child's standard output
  int stderr_fd = -1;
  EnvChanges env = {};
};

// Starts the program with args; the caller waits for or kills the child.
inline pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& opts) {
  const std::string program = ProgramPath().string();
  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ChildEnvironment(opts.env);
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
inline std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = 30s) {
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

// Adds what the program wrote to the suite's output record, which is checked
// for secrets at the end (tests/support/secrets.h).
inline void Record(const std::vector<std::string>& args, std::string_view out,
                   std::string_view err) {
  const std::string command = args.empty() ? "talvoro-node" : "talvoro-node " + args[0];
  talvoro::testing::RecordOutput(command + " stdout", out);
  talvoro::testing::RecordOutput(command + " stderr", err);
}

struct Outcome {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

inline Outcome RunProgram(const std::vector<std::string>& args,
                          std::optional<fs::path> cwd = std::nullopt, EnvChanges env = {}) {
  TempDir capture;
  const fs::path out_path = capture.path() / "stdout";
  const fs::path err_path = capture.path() / "stderr";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Outcome o;
  const pid_t pid = Spawn(args, {.cwd = std::move(cwd), .stdout_fd = out_fd, .stderr_fd = err_fd,
                                 .env = std::move(env)});
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) return o;
  o.exit = WaitExit(pid);
  o.out = ReadAll(out_path);
  o.err = ReadAll(err_path);
  Record(args, o.out, o.err);
  return o;
}

// A program left running (start): standard output and error go to one file.
// The destructor kills it and records what it wrote.
class Running {
 public:
  explicit Running(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt,
                   EnvChanges env = {})
      : args_(std::move(args)), path_(capture_.path() / "output") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = Spawn(args_, {.cwd = std::move(cwd), .stdout_fd = fd, .stderr_fd = fd,
                         .env = std::move(env)});
    ::close(fd);
  }
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  // Everything written so far.
  std::string Output() const { return ReadAll(path_); }
  // Waits until the output contains text; false after timeout.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 30s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The exit status (128 + the signal's number when a signal ended it), or
  // nullopt when the program did not end within timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s) {
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  // Kills the program (if still running) and records its output; idempotent.
  void Stop() {
    if (pid_ <= 0) return;
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    talvoro::testing::RecordOutput(
        (args_.empty() ? "talvoro-node" : "talvoro-node " + args_[0]) + " output", Output());
  }

 private:
  std::vector<std::string> args_;
  TempDir capture_;
  fs::path path_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped by Wait
};

// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
inline const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

}  // namespace talvoro::cmd::runner
