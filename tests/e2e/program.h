// The built programs (talvoro-node, talvoro-devhub) run as their user runs
// them, for the end-to-end tests: each in a process of its own, its standard
// output and error in files that the test reads while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/talvoro-node/run_program.h"

namespace talvoro::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmd::runner::EnvChanges;

// The build's own copy of a program: "talvoro-node" or "talvoro-devhub".
inline fs::path BuiltProgram(const std::string& name) {
  const char* dir = std::getenv("TALVORO_TEST_BIN_DIR");
  const fs::path root = dir != nullptr ? fs::path(dir)
                                       : fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  return root / "cmd" / name / name;
}

// Polls cond every 50 ms until it holds or timeout passed.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Program {
 public:
  // Starts program with args in cwd; standard output and error go to
  // dir/<name>.out and dir/<name>.err (appended, so a restarted program
  // keeps one file). The environment is the test's without proxy settings
  // and owner credentials, then env.
  static std::unique_ptr<Program> Start(const fs::path& program, const std::vector<std::string>& args,
                                        const fs::path& dir, const std::string& name,
                                        const EnvChanges& env = {},
                                        std::optional<fs::path> cwd = std::nullopt) {
    std::unique_ptr<Program> p(new Program());
    p->name_ = name;
    p->out_path_ = dir / (name + ".out");
    p->err_path_ = dir / (name + ".err");
    const int out = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int err = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    p->out_offset_ = static_cast<std::size_t>(::lseek(out, 0, SEEK_END));
    p->err_offset_ = static_cast<std::size_t>(::lseek(err, 0, SEEK_END));

    std::vector<std::string> argv_store = {program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store = cmd::runner::ChildEnvironment(env);
    std::vector<char*> argv, envp;
    for (std::string& a : argv_store) argv.push_back(a.data());
    for (std::string& e : env_store) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    // Default signal actions, as from a shell, whatever this process does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&p->pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(err);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      p->pid_ = -1;
    }
    return p;
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // What this run printed, for the suite's output record.
    talvoro::testing::RecordOutput(name_ + " stdout", Out());
    const std::string err = cmd::runner::ReadAll(err_path_);
    talvoro::testing::RecordOutput(name_ + " stderr", err.substr(std::min(err_offset_, err.size())));
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // What it wrote to standard output since this start, and to standard
  // error in all its runs.
  std::string Out() const { return cmd::runner::ReadAll(out_path_).substr(out_offset_); }
  std::string Err() const { return cmd::runner::ReadAll(err_path_); }

  // Its first line on standard output (the address the devhub commands
  // print), or "" when none came within timeout or the program ended.
  std::string FirstLine(std::chrono::milliseconds timeout = 60s) {
    std::string line;
    Eventually(
        [&] {
          const std::string out = Out();
          const std::size_t end = out.find('\n');
          if (end != std::string::npos) line = out.substr(0, end);
          return !line.empty() || !Running();
        },
        timeout);
    return line;
  }

  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }

  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status (128 + signal when a signal ended it), or nullopt when
  // it did not end within timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s) {
    Eventually([&] { return !Running(); }, timeout);
    return status_;
  }

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

 private:
  Program() = default;

  std::string name_;
  pid_t pid_ = -1;
  fs::path out_path_;
  fs::path err_path_;
  std::size_t out_offset_ = 0;
  std::size_t err_offset_ = 0;
  std::optional<int> status_;
};

}  // namespace talvoro::e2e
