#include "internal/platform/process.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A directory of shell scripts put first on PATH for one test.
class ScriptDir {
 public:
  ScriptDir() {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (path_.string() + ":" + old_path_).c_str(), 1);
  }
  ~ScriptDir() { ::setenv("PATH", old_path_.c_str(), 1); }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  // Adds an executable script called name.
  void Add(const std::string& name, const std::string& body,
           const std::string& shell = "/bin/sh") {
    std::ofstream(path_ / name) << "#!" << shell << "\n" << body << "\n";
    fs::permissions(path_ / name, fs::perms::owner_all);
  }
  fs::path File(const std::string& name) const { return path_ / name; }

 private:
  talvoro::testing::TempDir dir_;
  const fs::path path_ = dir_.path();
  std::string old_path_;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ProcessGone(pid_t pid) {
  // A killed grandchild is reaped by init shortly after; allow for that.
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const Deadline kLater = DeadlineAfter(120);

TEST(RunProcessTest, OutcomesAndTheirTexts) {
  ScriptDir dir;
  dir.Add("ok", "echo to-stdout; echo to-stderr >&2; exit 0");
  dir.Add("fails", "printf 'line 1\\nline 2' >&2; exit 3");
  dir.Add("max", "exit 255");
  dir.Add("terminated", "echo before >&2; kill -TERM $$; sleep 5");
  const struct {
    const char* program;
    bool capture_stdout;
    const char* status;  // "" for success
    const char* out;
    const char* err;
  } cases[] = {
      {"ok", false, "", "", "to-stderr\n"},
      {"ok", true, "", "to-stdout\n", "to-stderr\n"},
      {"fails", false, "exit status 3", "", "line 1\nline 2"},
      {"max", false, "exit status 255", "", ""},
      {"terminated", false, "signal: Terminated", "", "before\n"},
      {"no-such-program-here", false,
       "exec: \"no-such-program-here\": executable file not found in $PATH", "", ""},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Command{c.program, {}, c.capture_stdout}, kLater);
    EXPECT_EQ(r.status ? std::string() : r.status.error().message(), c.status) << c.program;
    EXPECT_EQ(r.stdout_output, c.out) << c.program;
    EXPECT_EQ(r.stderr_output, c.err) << c.program;
    EXPECT_FALSE(r.killed_at_deadline) << c.program;
    EXPECT_EQ(r.signaled, std::string(c.status).rfind("signal: ", 0) == 0) << c.program;
  }
}

TEST(RunProcessTest, ArgumentsPassWithoutAShell) {
  ScriptDir dir;
  dir.Add("args", "for a in \"$@\"; do printf '[%s]' \"$a\" >&2; done");
  const std::vector<std::string> args = {"run", "two words", "$HOME", "a;b", "'q'", "", "*"};
  auto r = RunProcess(Command{"args", args}, kLater);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.stderr_output, "[run][two words][$HOME][a;b]['q'][][*]");
}

// The child starts clean of what this process set up: standard input is the
// null device, it leads a process group of its own, no signal is blocked or
// ignored, and a descriptor left without O_CLOEXEC is not inherited. Each is
// read by a program run directly (a shell would change some of it itself).
TEST(RunProcessTest, ChildStartsClean) {
  const int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leak, 3);
  // Block SIGTERM in this thread and ignore SIGUSR1 in the process.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_action);

  auto stdin_read = RunProcess(Command{"cat", {}, true}, kLater);
  auto stat = RunProcess(Command{"cat", {"/proc/self/stat"}, true}, kLater);
  auto signals = RunProcess(Command{"grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, true}, kLater);
  auto fd = RunProcess(Command{"test", {"-e", "/proc/self/fd/" + std::to_string(leak)}}, kLater);

  sigaction(SIGUSR1, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leak);

  ASSERT_TRUE(stdin_read.status) << stdin_read.status.error().message();
  EXPECT_EQ(stdin_read.stdout_output, "");

  ASSERT_TRUE(stat.status) << stat.status.error().message();
  int pid = 0, pgrp = -1;
  ASSERT_EQ(std::sscanf(stat.stdout_output.c_str(), "%d (cat) %*c %*d %d", &pid, &pgrp), 2)
      << stat.stdout_output;
  EXPECT_EQ(pgrp, pid);

  ASSERT_TRUE(signals.status) << signals.status.error().message();
  // Bit n-1 stands for signal n. glibc's posix_spawn leaves its own two
  // internal signals (32 and 33) ignored; the standard ones are what counts.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(signals.stdout_output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked,
                        &ignored),
            2)
      << signals.stdout_output;
  EXPECT_EQ(blocked, 0u) << std::hex << blocked;
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << std::hex << ignored;

  ASSERT_FALSE(fd.status) << "descriptor " << leak << " was inherited";
  EXPECT_EQ(fd.status.error().message(), "exit status 1");
}

// A node started with its standard descriptors closed: the pipes get the low
// numbers, which the child's own set-up must not overwrite.
TEST(RunProcessTest, CallerWithoutStandardDescriptors) {
  ScriptDir dir;
  dir.Add("speaks", "echo out; echo err >&2");
  const int saved_in = ::dup(0), saved_out = ::dup(1);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(0);
  ::close(1);
  auto r = RunProcess(Command{"speaks", {}, true}, kLater);
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.stdout_output, "out\n");
  EXPECT_EQ(r.stderr_output, "err\n");
}

TEST(RunProcessTest, DeadlineKillsTheWholeGroup) {
  ScriptDir dir;
  const auto pidfile = dir.File("grandchild.pid");
  // A grandchild in the same group holds standard error open as well.
  dir.Add("hangs", "sleep 300 & echo $! > '" + pidfile.string() +
                       "'; echo started >&2; sleep 300");
  const auto start = Clock::now();
  auto r = RunProcess(Command{"hangs", {}}, DeadlineAfter(1));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_TRUE(r.killed_at_deadline);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.stderr_output, "started\n");
  EXPECT_GE(took, seconds(1));
  EXPECT_LT(took, seconds(60));
  const pid_t grandchild = std::stoi(Slurp(pidfile));
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(RunProcessTest, PassedDeadlineStartsNothing) {
  ScriptDir dir;
  const auto marker = dir.File("ran");
  dir.Add("marks", "touch '" + marker.string() + "'");
  for (const Deadline d : {DeadlineAfter(-1), Clock::now() - seconds(1)}) {
    auto r = RunProcess(Command{"marks", {}}, d);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "context deadline exceeded");
    EXPECT_FALSE(r.killed_at_deadline);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcessTest, WaitsForOutputHeldByAGrandchild) {
  ScriptDir dir;
  // The program ends at once, but what it started writes on afterwards.
  dir.Add("detaches", "(sleep 1; echo late >&2) & echo early >&2; exit 0");
  auto r = RunProcess(Command{"detaches", {}}, kLater);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.stderr_output, "early\nlate\n");
}

TEST(RunProcessTest, LargeOutputOnBothStreams) {
  ScriptDir dir;
  // More than a pipe holds on each stream, written alternately: reading
  // only one of them would deadlock.
  dir.Add("chatty",
          "i=0; while [ $i -lt 2000 ]; do "
          "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
          "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij >&2; "
          "i=$((i+1)); done");
  auto r = RunProcess(Command{"chatty", {}, true}, kLater);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.stdout_output.size(), 2000u * 71);
  EXPECT_EQ(r.stderr_output.size(), 2000u * 71);
}

// A program that writes far more than is kept: the first kMaxCapturedBytes
// of each stream stay, the rest is read (so the program does not block) and
// only counted.
TEST(RunProcessTest, FloodIsCutAndCounted) {
  ScriptDir dir;
  dir.Add("floods", "head -c 3145728 /dev/zero | tr '\\0' o; head -c 3145728 /dev/zero | tr '\\0' e >&2");
  auto r = RunProcess(Command{"floods", {}, true}, kLater);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.stdout_output == std::string(kMaxCapturedBytes, 'o'));
  EXPECT_TRUE(r.stderr_output == std::string(kMaxCapturedBytes, 'e'));
  EXPECT_EQ(r.stdout_dropped, 3145728 - kMaxCapturedBytes);
  EXPECT_EQ(r.stderr_dropped, 3145728 - kMaxCapturedBytes);
}

}  // namespace
}  // namespace talvoro::platform
