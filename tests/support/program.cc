/*
 * Runs a program in a child process whose output goes to files that the test can read while the
 * child still writes. The constructor settles the files, notes their present length, builds
 * arguments and environment, and spawns. Running() reaps the child without blocking and keeps its
 * end in status_; Wait, Signal and Stop go by that field, so a reaped pid is not signalled or
 * waited for again.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/emulator.h"
#include "tests/support/search_path.h"
#include "tests/support/secrets.h"

extern char** environ;

namespace talvoro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable wins without a look at the disk. Otherwise a test in /b/tests/x tries
// cmd/name/name under /b/tests/x, then under /b/tests, then under /b.
fs::path BuiltProgram(const std::string& name) {
  if (const char* dir = std::getenv("TALVORO_TEST_BIN_DIR")) return fs::path(dir) / "cmd" / name / name;
  // Run by hand: the build tree is a parent of this test's directory.
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  for (fs::path dir = self; !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / "cmd" / name / name;
    if (fs::exists(candidate)) return candidate;
    // The root directory is its own parent, so dir never becomes empty and the loop would not end
    // without this.
    if (dir == dir.parent_path()) break;
  }
  return self / name;
}

// Inherited entries named in changes are dropped before the new ones are added. With A set to 1
// and B to nullopt, both inherited entries go and only A=1 comes back.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    const std::string_view name = v.substr(0, v.find('='));
    bool drop = name.starts_with("DEVHUB_");
    for (std::string_view p : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                               "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                               "NODE_EMAIL", "NODE_PASSWORD"}) {
      drop = drop || name == p;
    }
    // The search path is the test's own (TestSearchPath), never the machine's.
    drop = drop || name == "PATH";
    for (const auto& [changed, value] : changes) drop = drop || name == changed;
    if (!drop) env.emplace_back(v);
  }
  // A PATH of nullopt counts as given too: the child then gets no PATH at all.
  bool path_given = false;
  for (const auto& [name, value] : changes) path_given = path_given || name == "PATH";
  if (!path_given) env.push_back("PATH=" + TestSearchPath());
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<std::string> LogMessages(std::string_view text) {
  static const std::regex stamped(kStamp + "(.*)");
  std::vector<std::string> messages;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    messages.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "UNSTAMPED: " + line);
  }
  return messages;
}

Program::Program(ProgramOptions o) {
  const fs::path program = o.program.empty() ? BuiltProgram("talvoro-node") : o.program;
  name_ = !o.name.empty() ? o.name
                          : program.filename().string() + (o.args.empty() ? "" : " " + o.args[0]);
  if (o.out.empty()) o.out = files_.path() / "stdout";
  // o.out is filled in by now, so one_file also works with the default file.
  if (o.err.empty()) o.err = o.one_file ? o.out : files_.path() / "stderr";
  out_path_ = o.out;
  err_path_ = o.err;
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err = out_path_ == err_path_
                      ? ::dup(out)
                      : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The file may hold earlier runs: with 120 bytes there already, Out() starts at byte 120. A
  // failed lseek counts as 0.
  out_offset_ = static_cast<std::size_t>(std::max<off_t>(::lseek(out, 0, SEEK_END), 0));
  err_offset_ = static_cast<std::size_t>(std::max<off_t>(::lseek(err, 0, SEEK_END), 0));

  std::vector<std::string> argv_store = {program.string()};
  argv_store.insert(argv_store.end(), o.args.begin(), o.args.end());
  argv_store = EmulatedArgv(std::move(argv_store));
  std::vector<std::string> env_store = ChildEnvironment(o.env);
  // These pointers lead into argv_store and env_store, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv, envp;
  for (std::string& a : argv_store) argv.push_back(a.data());
  for (std::string& e : env_store) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, o.stdout_fd >= 0 ? o.stdout_fd : out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // The child changes directory before the exec, so a relative program path is looked up from cwd.
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str());
  // Default signal actions, as from a shell, whatever this process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An ignored signal stays ignored across exec, unlike a handler. The set above takes effect only
  // with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  ::close(err);
  // posix_spawn returns the error number instead of setting errno. With pid_ at -1, started() is
  // false and the methods that signal or wait do nothing.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

std::unique_ptr<Program> Program::Start(const fs::path& program, const std::vector<std::string>& args,
                                        const fs::path& dir, const std::string& name,
                                        const EnvChanges& env, std::optional<fs::path> cwd) {
  return std::make_unique<Program>(ProgramOptions{.program = program,
                                                  .args = args,
                                                  .cwd = std::move(cwd),
                                                  .env = env,
                                                  .out = dir / (name + ".out"),
                                                  .err = dir / (name + ".err"),
                                                  .name = name});
}

Program::~Program() { Stop(); }

// Waiting after the kill reaps the child and ends its writing before Record() reads the files. The
// status becomes 128 + 9 = 137 whatever waitpid reports, so call Wait() first to learn the
// program's own exit status.
void Program::Stop() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
    term_signal_ = SIGKILL;
  }
  Record();
}

void Program::Record() {
  if (recorded_) return;
  recorded_ = true;
  if (out_path_ == err_path_) {
    RecordOutput(name_ + " output", Out());
    return;
  }
  RecordOutput(name_ + " stdout", Out());
  const std::string err = ReadAll(err_path_);
  // Starts at this run's own output, since an earlier Program on the same file recorded the rest.
  // The min keeps substr from throwing when the file has become shorter.
  RecordOutput(name_ + " stderr", err.substr(std::min(err_offset_, err.size())));
}

std::string Program::Out() const {
  const std::string out = ReadAll(out_path_);
  return out.substr(std::min(out_offset_, out.size()));
}

std::string Program::Err() const {
  if (err_path_ == out_path_) return Out();
  return ReadAll(err_path_);
}

bool Program::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Out().find(text) != std::string::npos; }, timeout);
}

std::size_t Program::CountLog(const std::regex& message) const {
  const std::vector<std::string> log = Log();
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const std::string& m) { return std::regex_match(m, message); }));
}

// On a separate error file the count includes earlier runs, so after a restart ask for more
// matches than were there before.
bool Program::WaitForLog(const std::regex& message, std::size_t count,
                         std::chrono::milliseconds timeout) const {
  return Eventually([&] { return CountLog(message) >= count; }, timeout);
}

std::string Program::FirstLine(std::chrono::milliseconds timeout) {
  std::string line;
  Eventually(
      [&] {
        // Only a line with its newline counts, so a half-written address is not returned. An empty
        // first line keeps the wait going.
        const std::string out = Out();
        const std::size_t end = out.find('\n');
        if (end != std::string::npos) line = out.substr(0, end);
        return !line.empty() || !Running();
      },
      timeout);
  return line;
}

bool Program::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  term_signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  // An exit with 3 gives 3; an end by SIGTERM gives 128 + 15 = 143, with term_signal_ 15 to tell
  // it from a plain exit with 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

void Program::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// A timeout leaves the program running. One that never started returns nullopt at once.
std::optional<int> Program::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

Outcome RunProgram(const std::vector<std::string>& args, std::optional<fs::path> cwd,
                   EnvChanges env) {
  Program p({.args = args, .cwd = std::move(cwd), .env = std::move(env)});
  Outcome o;
  // The constructor has already failed the test here, so the empty outcome needs no failure of its
  // own.
  if (!p.started()) return o;
  const std::optional<int> status = p.Wait(30s);
  if (!status) {
    p.Stop();
    ADD_FAILURE() << "program did not end within 30s";
  } else if (p.term_signal() != 0) {
    ADD_FAILURE() << "program ended by signal " << p.term_signal();
  } else {
    o.exit = status;
  }
  o.out = p.Out();
  o.err = p.Err();
  return o;
}

}  // namespace talvoro::testing
