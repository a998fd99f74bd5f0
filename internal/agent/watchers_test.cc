// The watchers that pause the node for its owner, with a recording sink in
// place of the node's pause: the waits of the conditions, the share of the
// processors other work takes, the one thread that runs only while a
// setting asks for it, the schedule through a clock of the test's own, and
// the GPU limits through the fake nvidia-smi of tests/support.
#include "internal/agent/watchers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::talvoro::testing::Eventually;

// Every reason set, in order, and the ones in force.
class RecordingSink : public PauseSink {
 public:
  void SetPauseReason(PauseSource source, std::optional<PauseReason> reason) override {
    std::lock_guard lock(mu_);
    calls_.push_back({source, reason ? reason->line : "cleared"});
    if (reason) {
      now_[source] = *reason;
    } else {
      now_.erase(source);
    }
  }
  std::optional<PauseReason> Reason(PauseSource source) const {
    std::lock_guard lock(mu_);
    const auto it = now_.find(source);
    if (it == now_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> Line(PauseSource source) const {
    auto r = Reason(source);
    if (!r) return std::nullopt;
    return r->line;
  }
  std::vector<std::pair<PauseSource, std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<PauseSource, std::string>> calls_;
  std::map<PauseSource, PauseReason> now_;
};

// The log lines written while it lives, read back from a file.
class LogFile {
 public:
  LogFile() : file_(std::tmpfile()) {
    if (file_ != nullptr) logging::SetOutputFdForTest(fileno(file_));
  }
  ~LogFile() {
    logging::SetOutputFdForTest(2);
    if (file_ != nullptr) std::fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // The messages, without their time stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_SET);
    char line[4096];
    while (std::fgets(line, sizeof line, file_) != nullptr) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s.size() > 20 ? s.substr(20) : s);
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(HysteresisTest, WaitsOfBothWays) {
  const auto t0 = steady_clock::now();
  const auto at = [&](int s) { return t0 + seconds(s); };
  struct Look {
    bool over;
    bool clear;
    int since;
    int now;
    bool paused;
  };
  const struct {
    const char* what;
    int pause_after;
    int resume_after;
    std::vector<Look> looks;
  } cases[] = {
      {"at once, resumed after a minute clear", 0, 60,
       {{true, false, 0, 0, true},
        {false, true, 10, 10, true},
        {false, true, 20, 69, true},
        {false, true, 70, 70, false}}},
      {"thirty seconds over before the pause", 30, 120,
       {{true, false, 0, 5, false},
        {true, false, 5, 25, false},
        {true, false, 25, 30, true}}},
      {"a look under breaks the wait for the pause", 30, 120,
       {{true, false, 0, 20, false},
        {false, true, 20, 25, false},
        {true, false, 25, 50, false},
        {true, false, 50, 55, true}}},
      {"a look over breaks the wait for the resume", 0, 60,
       {{true, false, 0, 0, true},
        {false, true, 0, 50, true},
        {true, false, 50, 55, true},
        {false, true, 55, 110, true},
        {false, true, 110, 115, false}}},
      {"between the limits, the resume waits", 0, 60,
       {{true, false, 0, 0, true},
        {false, false, 0, 100, true},
        {false, true, 100, 159, true},
        {false, true, 159, 160, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hysteresis h(seconds(c.pause_after), seconds(c.resume_after));
    int i = 0;
    for (const auto& look : c.looks) {
      EXPECT_EQ(h.Update(look.over, look.clear, at(look.since), at(look.now)), look.paused)
          << "look " << i++;
    }
  }
}

TEST(OtherWorkTest, Percent) {
  const struct {
    double busy, total, own, wall;
    int64_t containers;
    double percent;
  } cases[] = {
      {4, 10, 0, 2.5, 0, 40},    // four processors, 2.5 s: 4 of 10 s busy
      {4, 10, 1, 2.5, 0, 30},    // one of them the node's own
      {4, 10, 0, 2.5, 1, 15},    // a container may have taken 2.5 s
      {4, 10, 0, 2.5, 4, 0},     // never below 0
      {9, 10, 0, 2.5, 0, 90},
      {0, 0, 0, 0, 0, 0},        // no time passed
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(otherWorkPercent(c.busy, c.total, c.own, c.wall, c.containers), c.percent, 1e-9)
        << c.busy << "/" << c.total << " own " << c.own << " containers " << c.containers;
  }
}

// A settable clock for the schedule.
class TestClock {
 public:
  SystemTime Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(SystemTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_ = system_clock::now();
};

// The local day and minute of t.
std::pair<int, int> LocalMinute(SystemTime t) {
  const std::time_t tt = system_clock::to_time_t(t);
  const std::tm tm = *std::localtime(&tt);
  return {tm.tm_wday, tm.tm_hour * 60 + tm.tm_min};
}

TEST(WatchersTest, NoThreadWithoutSettings) {
  RecordingSink sink;
  TestClock clock;
  WatcherOptions options;
  options.now = [&] { return clock.Now(); };
  Watchers w(sink, options);
  config::Config cfg;
  w.Reconfigure(cfg);
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(sink.Calls().empty());
  // No thread, no looks to wait for.
  const auto waited_from = std::chrono::steady_clock::now();
  w.AwaitFirstLooks(waited_from + std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, std::chrono::seconds(30));

  // A schedule that begins in an hour: paused until then, and so once the
  // first looks are in (what the start waits for before its first dial).
  const auto [day, from] = LocalMinute(clock.Now() + hours(1));
  const auto [day_to, to] = LocalMinute(clock.Now() + hours(2));
  (void)day_to;
  cfg.Owner.Schedule = {{{day}, from, to}};
  w.Reconfigure(cfg);
  EXPECT_TRUE(w.running());
  w.AwaitFirstLooks(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(sink.Reason(PauseSource::kSchedule).has_value());

  // The settings gone: the thread ends and its reason goes with it.
  w.Reconfigure(config::Config{});
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(sink.Reason(PauseSource::kSchedule));
}

TEST(WatchersTest, ScheduleThroughItsClock) {
  RecordingSink sink;
  TestClock clock;
  WatcherOptions options;
  options.now = [&] { return clock.Now(); };
  options.schedule_period = milliseconds(20);
  Watchers w(sink, options);
  const auto start = clock.Now();
  const auto [day, from] = LocalMinute(start + hours(1));
  const auto [day_to, to] = LocalMinute(start + hours(3));
  (void)day_to;
  config::Config cfg;
  cfg.Owner.Schedule = {{{day}, from, to}};
  w.Reconfigure(cfg);

  ASSERT_TRUE(Eventually([&] { return sink.Reason(PauseSource::kSchedule).has_value(); }));
  const auto reason = *sink.Reason(PauseSource::kSchedule);
  ASSERT_TRUE(reason.until);
  EXPECT_EQ(reason.line, "paused: schedule (until " + scheduleMoment(*reason.until) + ")");
  // The span begins on the minute an hour from now (a change of the clocks
  // in between moves it by an hour).
  EXPECT_LE(abs(*reason.until - (floor<minutes>(start + hours(1)) + minutes(1))), hours(1) + minutes(1));

  // Two hours on, inside the span: working.
  clock.Set(start + hours(2));
  ASSERT_TRUE(Eventually([&] { return !sink.Reason(PauseSource::kSchedule); }));
  // Four hours on, past it: paused again, until the span's next week.
  clock.Set(start + hours(4));
  ASSERT_TRUE(Eventually([&] { return sink.Reason(PauseSource::kSchedule).has_value(); }));
  EXPECT_GT(*sink.Reason(PauseSource::kSchedule)->until, start + hours(24 * 6));
  const auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].second, "cleared");
}

// Absolute, with its drive on Windows: the build root comes as a Unix path,
// which Windows takes as relative to the current drive, and the search path
// skips relative entries.
std::string FakeNvidiaSmiDir() {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  return fs::absolute(std::string(bin != nullptr ? bin : ".") + "/tests/fake-nvidia-smi").string();
}

// The fake nvidia-smi alone on PATH, its answer in a file of the test's.
class GpuWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::path(FakeNvidiaSmiDir()))) << FakeNvidiaSmiDir();
    env_.Set("PATH", FakeNvidiaSmiDir());
    env_.Set("FAKE_NVIDIA_SMI_ANSWER", (tmp_.path() / "answer.csv").string());
    env_.Set("FAKE_NVIDIA_SMI_LOG", (tmp_.path() / "args.log").string());
    options_.gpu_period = milliseconds(30);
    options_.gpu_resume_after = milliseconds(300);
    cfg_.Node.Limits.MaxGpuTempC = 80;
    cfg_.Node.Limits.MaxPowerWatts = 250;
  }
  void Answer(const std::string& text) {
    // Written aside and renamed, so that the fake never reads half of it.
    { std::ofstream(tmp_.path() / "answer.tmp", std::ios::binary) << text; }
    fs::rename(tmp_.path() / "answer.tmp", tmp_.path() / "answer.csv");
  }
  std::size_t Runs() const {
    std::ifstream in(tmp_.path() / "args.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line, R"(["--query-gpu=index,temperature.gpu,power.draw,power.limit",)"
                      R"("--format=csv,noheader,nounits"])");
      ++n;
    }
    return n;
  }

  ::talvoro::testing::TempDir tmp_;
  ::talvoro::testing::ScopedEnv env_;
  WatcherOptions options_;
  config::Config cfg_;
  RecordingSink sink_;
};

TEST_F(GpuWatcherTest, PausesOverAndResumesWellUnder) {
  Answer("0, 50, 100.00, 250.00\n1, 86, 100.00, 250.00\n");
  LogFile log;
  Watchers w(sink_, options_);
  w.Reconfigure(cfg_);
  ASSERT_TRUE(Eventually([&] { return sink_.Reason(PauseSource::kGpu).has_value(); }));
  EXPECT_EQ(sink_.Line(PauseSource::kGpu), "paused: GPU 1 at 86 \u00b0C, limit 80 \u00b0C");
  EXPECT_FALSE(sink_.Reason(PauseSource::kGpu)->until);

  // Under the limit but not by 5 °C: the pause holds, however long.
  Answer("0, 50, 100.00, 250.00\n1, 77, 100.00, 250.00\n");
  const std::size_t runs = Runs();
  ASSERT_TRUE(Eventually([&] { return Runs() >= runs + 20; }));
  EXPECT_TRUE(sink_.Reason(PauseSource::kGpu));

  // Well under: resumed once that has held for the resume's wait.
  Answer("0, 50, 100.00, 250.00\n1, 75, [N/A], [N/A]\n");
  const auto under = steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !sink_.Reason(PauseSource::kGpu); }));
  EXPECT_GE(steady_clock::now() - under, options_.gpu_resume_after);

  // The power limit alike.
  Answer("0, 50, 260.4, 250.00\n");
  ASSERT_TRUE(Eventually([&] { return sink_.Reason(PauseSource::kGpu).has_value(); }));
  EXPECT_EQ(sink_.Line(PauseSource::kGpu), "paused: GPU 0 drawing 260 W, limit 250 W");
  EXPECT_EQ(sink_.Calls().size(), 3u);
  EXPECT_TRUE(log.Messages().empty());
}

// nvidia-smi missing, failing or answering what cannot be read: one log
// line, and no pause.
TEST_F(GpuWatcherTest, MissingOrFailingRunsUnlimited) {
  const struct {
    const char* what;
    std::string path;  // PATH
    std::optional<std::string> answer;
    const char* exit;
    std::string line;
  } cases[] = {
      {"missing", (tmp_.path() / "empty").string(), "0, 99, 400, 250\n", nullptr,
       "GPU limits: nvidia-smi not found \u2014 the node runs without GPU limits"},
      {"failing", FakeNvidiaSmiDir(), "0, 99, 400, 250\n", "3",
       "GPU limits: nvidia-smi failed (exit status 3) \u2014 the node runs without GPU limits"},
      {"no answer", FakeNvidiaSmiDir(), std::nullopt, nullptr,
       "GPU limits: nvidia-smi failed (exit status 9) \u2014 the node runs without GPU limits"},
      {"an answer it cannot read", FakeNvidiaSmiDir(), "No devices were found\n", nullptr,
       "GPU limits: nvidia-smi failed (nvidia-smi line 1: 1 fields, not 4) \u2014 the node "
       "runs without GPU limits"},
  };
  fs::create_directories(tmp_.path() / "empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.Set("PATH", c.path);
    if (c.exit) {
      env_.Set("FAKE_NVIDIA_SMI_EXIT", c.exit);
    } else {
      env_.Unset("FAKE_NVIDIA_SMI_EXIT");
    }
    fs::remove(tmp_.path() / "answer.csv");
    if (c.answer) Answer(*c.answer);
    fs::remove(tmp_.path() / "args.log");
    RecordingSink sink;
    LogFile log;
    {
      Watchers w(sink, options_);
      w.Reconfigure(cfg_);
      if (c.path == FakeNvidiaSmiDir()) {
        ASSERT_TRUE(Eventually([&] { return Runs() >= 10; }));
      } else {
        EXPECT_FALSE(w.running() && sink.Reason(PauseSource::kGpu));
      }
    }
    EXPECT_TRUE(sink.Calls().empty());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace talvoro::agent
