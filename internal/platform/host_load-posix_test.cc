// The process list on Linux: a copy of sleep under a short name of the
// test's own is found by its kernel name, exactly; this process itself is
// never counted. A watch that keeps the names it has read between looks
// sees what a fresh look sees: processes come and go, and one that exec's
// into a listed program is seen within the bound the header gives.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/host_load.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace talvoro::platform {
namespace {

TEST(ProgramsRunningPosixTest, ByKernelName) {
  ::talvoro::testing::TempDir tmp;
  const auto game = tmp.path() / "tv-game";
  std::filesystem::copy_file("/bin/sleep", game);
  std::string path = game.string();
  std::string arg = "600";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::vector<std::string> names{"TV-GAME", "tv-gam", "tv-game", "host_load_test"};
  const bool seen = ::talvoro::testing::Eventually([&] {
    const auto found = ProgramsRunning(names);
    return found && *found == std::vector<std::string>{"tv-game"};
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(::talvoro::testing::Eventually([&] {
    const auto found = ProgramsRunning(names);
    return found && found->empty();
  }));
}

// A child of the test, killed and waited for at the end; with a pipe to its
// standard input when asked.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool with_stdin = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (with_stdin && ::pipe(fds) == 0) {
      ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      ::posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
    stdin_ = fds[1];
    // posix_spawn returns once the child runs the new program, except under
    // qemu-user (the arm64 build's tests), which starts it as a fork that
    // has yet to exec: the looks below are of the program, so wait for it.
    const std::string name = std::filesystem::path(argv[0]).filename().string().substr(0, 15);
    if (pid_ > 0) {
      EXPECT_TRUE(::talvoro::testing::Eventually([&] { return Comm() == name; }));
    }
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    End();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // What the kernel calls it now.
  std::string Comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

std::size_t ProcessesListed() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

class ProgramWatchPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of this test process's own (within comm's 15 bytes): the
    // tests run side by side, and each must see only its own programs.
    names_ = {"tvw" + std::to_string(::getpid())};
    game_ = tmp_.path() / names_[0];
    std::filesystem::copy_file("/bin/sleep", game_);
  }
  // Whether the listed program runs, by the watch's look.
  bool Seen() {
    const auto found = watch_.Running(names_);
    EXPECT_TRUE(found) << found.error().message();
    return found && *found == names_;
  }

  ::talvoro::testing::TempDir tmp_;
  std::filesystem::path game_;
  std::vector<std::string> names_;
  ProgramWatch watch_;
};

TEST_F(ProgramWatchPosixTest, ComeAndGoneBetweenLooks) {
  ASSERT_FALSE(Seen());
  {
    // Started and ended between two looks: never seen.
    Child between({game_.string(), "600"});
    ASSERT_GT(between.pid(), 0);
  }
  EXPECT_FALSE(Seen());
  // Seen while it runs; once it has ended, its kept name goes with it.
  Child running({game_.string(), "600"});
  ASSERT_GT(running.pid(), 0);
  EXPECT_TRUE(Seen());
  EXPECT_TRUE(Seen());
  running.End();
  EXPECT_FALSE(Seen());
}

TEST_F(ProgramWatchPosixTest, ANewProcessAtTheNextLookAmongKeptNames) {
  for (unsigned i = 0; i <= ProgramWatch::kYoungLooks; ++i) ASSERT_FALSE(Seen());
  // Every process listed has been seen at more looks than the young ones:
  // the names come from what the watch kept, but for the few processes
  // that other work on the machine started meanwhile.
  ASSERT_FALSE(Seen());
  EXPECT_LT(watch_.NamesRead() * 4, ProcessesListed());
  Child game({game_.string(), "600"});
  ASSERT_GT(game.pid(), 0);
  EXPECT_TRUE(Seen());
}

// A shell that exec's into the listed program once told to: soon after it
// started (at its young looks) it is seen at the next look; later, within
// the refresh's bound. A process the first look found counts as old.
TEST_F(ProgramWatchPosixTest, AnExecIntoAListedProgram) {
  struct Case {
    const char* when;
    unsigned looks_before;
    unsigned seen_within;
  };
  const Case cases[] = {
      {"young", 1, 1},
      {"old", ProgramWatch::kYoungLooks + 1, ProgramWatch::kRefreshLooks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    ASSERT_FALSE(Seen());  // the shell starts after a look: a young process
    Child shell({"/bin/sh", "-c", "read go; exec \"$0\" 600", game_.string()}, true);
    ASSERT_GT(shell.pid(), 0);
    for (unsigned i = 0; i < c.looks_before; ++i) ASSERT_FALSE(Seen());
    shell.Write("go\n");
    ASSERT_TRUE(::talvoro::testing::Eventually([&] { return shell.Comm() == names_[0]; }));
    unsigned looks = 1;
    while (!Seen() && looks <= ProgramWatch::kRefreshLooks) ++looks;
    EXPECT_LE(looks, c.seen_within);
    shell.End();
    EXPECT_FALSE(Seen());
  }
}

}  // namespace
}  // namespace talvoro::platform
