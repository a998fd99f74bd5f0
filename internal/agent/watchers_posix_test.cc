// The backing off on Linux: a program of the owner's list that runs (a copy
// of sleep under a name of the test's own), and processors busy with other
// work (a child of the test that spins).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/watchers.h"
#include "internal/platform/host_load.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::talvoro::testing::Eventually;

class LineSink : public PauseSink {
 public:
  void SetPauseReason(PauseSource source, std::optional<PauseReason> reason) override {
    std::lock_guard lock(mu_);
    if (reason) {
      lines_[source] = reason->line;
    } else {
      lines_.erase(source);
    }
  }
  std::optional<std::string> Line(PauseSource source) const {
    std::lock_guard lock(mu_);
    const auto it = lines_.find(source);
    if (it == lines_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<PauseSource, std::string> lines_;
};

// A child process, killed and reaped when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(ProgramsRunningTest, ByExecutableName) {
  ::talvoro::testing::TempDir tmp;
  const fs::path game = tmp.path() / "talvoro-game-test";
  fs::copy_file("/bin/sleep", game);
  const std::vector<std::string> names{"talvoro-game-test", "no-such-program-here",
                                       "TALVORO-GAME-TEST", "talvoro-game"};
  {
    const auto none = platform::ProgramsRunning(names);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
  Child child({game.string(), "600"});
  ASSERT_TRUE(child.started());
  // Exactly, on Linux: neither another case nor a part of the name.
  EXPECT_TRUE(Eventually([&] {
    const auto found = platform::ProgramsRunning(names);
    return found && *found == std::vector<std::string>{"talvoro-game-test"};
  }));
}

TEST(BackOffTest, WhileAProgramRuns) {
  ::talvoro::testing::TempDir tmp;
  const fs::path game = tmp.path() / "talvoro-game-test";
  fs::copy_file("/bin/sleep", game);
  LineSink sink;
  WatcherOptions options;
  options.programs_period = milliseconds(30);
  Watchers w(sink, options);
  config::Config cfg;
  cfg.Owner.BackOff.Programs = {"kdenlive-not-here", "talvoro-game-test"};
  w.Reconfigure(cfg);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(sink.Line(PauseSource::kBackOff));
  {
    Child child({game.string(), "600"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(Eventually([&] { return sink.Line(PauseSource::kBackOff).has_value(); }));
    EXPECT_EQ(sink.Line(PauseSource::kBackOff), "paused: talvoro-game-test is running");
  }
  ASSERT_TRUE(Eventually([&] { return !sink.Line(PauseSource::kBackOff); }));
}

// Other work well above a low limit, held past the pause's wait: the pause
// names the share and the limit. (The machine may be busy with more than
// the spinning child; the line's share is whatever was measured.)
TEST(BackOffTest, ProcessorsBusyWithOtherWork) {
  LineSink sink;
  WatcherOptions options;
  options.cpu_period = milliseconds(100);
  options.cpu_pause_after = milliseconds(500);
  options.cpu_resume_after = minutes(10);
  Watchers w(sink, options);
  config::Config cfg;
  cfg.Owner.BackOff.CpuPercent = 1;
  Child spin({"/bin/sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(spin.started());
  w.Reconfigure(cfg);
  ASSERT_TRUE(Eventually([&] { return sink.Line(PauseSource::kBackOff).has_value(); }));
  EXPECT_TRUE(std::regex_match(*sink.Line(PauseSource::kBackOff),
                               std::regex(R"(paused: processors busy with other work \(\d+%, limit 1%\))")))
      << *sink.Line(PauseSource::kBackOff);
  // The setting gone, the pause goes with it.
  cfg.Owner.BackOff.CpuPercent = 0;
  w.Reconfigure(cfg);
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(sink.Line(PauseSource::kBackOff));
}

}  // namespace
}  // namespace talvoro::agent
