#include "internal/metrics/metrics.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace talvoro::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(HistogramTest, BucketsAreCumulativeAndUpperBoundsInclusive) {
  Histogram h{0.001, 0.01, 0.1};
  h.Observe(microseconds(500));  // first bucket
  h.Observe(milliseconds(1));    // on the bound: first bucket
  h.Observe(milliseconds(5));    // second
  h.Observe(milliseconds(500));  // above every bound: +Inf only
  h.Observe(std::chrono::nanoseconds(-5));  // a clock step back counts as zero
  const auto s = h.Read();
  EXPECT_EQ(s.cumulative[0], 3u);
  EXPECT_EQ(s.cumulative[1], 4u);
  EXPECT_EQ(s.cumulative[2], 4u);
  EXPECT_EQ(s.cumulative[3], 5u);
  EXPECT_EQ(s.count, 5u);
  EXPECT_NEAR(s.sum_seconds, 0.5065, 1e-9);
}

TEST(HistogramTest, BatchAddsWhatItGatheredWhenFlushedOrGone) {
  Histogram h{0.001, 0.01};
  {
    Histogram::Batch batch(h);
    batch.Observe(microseconds(500));
    batch.Observe(milliseconds(5));
    EXPECT_EQ(batch.pending(), 2u);
    EXPECT_EQ(h.Read().count, 0u);
    batch.Flush();
    EXPECT_EQ(batch.pending(), 0u);
    EXPECT_EQ(h.Read().cumulative[0], 1u);
    EXPECT_EQ(h.Read().cumulative[1], 2u);
    batch.Observe(milliseconds(50));
  }
  const auto s = h.Read();
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.cumulative[1], 2u);
  EXPECT_NEAR(s.sum_seconds, 0.0555, 1e-9);
}

TEST(HistogramTest, ConcurrentObserversLoseNothing) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10000; ++i) {
        m.chat_token_relay.Observe(microseconds(t * 40 + i % 7));
        m.chat_tokens.Inc();
        m.chats_streaming.Add(1);
        m.chats_streaming.Add(-1);
      }
    });
  }
  // A reader beside the writers, as a scrape is.
  for (int i = 0; i < 50; ++i) {
    const auto s = m.chat_token_relay.Read();
    EXPECT_EQ(s.cumulative[m.chat_token_relay.bounds()], s.count);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.chat_token_relay.Read().count, 40000u);
  EXPECT_EQ(m.chat_tokens.value(), 40000u);
  EXPECT_EQ(m.chats_streaming.value(), 0);
}

TEST(MetricsTest, UnknownMessageTypesCountAsOther) {
  EXPECT_EQ(MessageTypeOf("job.assign"), MessageType::kJobAssign);
  EXPECT_EQ(MessageTypeOf("hello.ok"), MessageType::kHelloOk);
  EXPECT_EQ(MessageTypeOf("realtime.chat.request"), MessageType::kChatRequest);
  EXPECT_EQ(MessageTypeOf("other"), MessageType::kOther);
  EXPECT_EQ(MessageTypeOf("secret-looking text\n{}"), MessageType::kOther);
  EXPECT_EQ(MessageTypeOf(""), MessageType::kOther);
}

// Reads the exposition back: each family's TYPE, and every sample's name
// and labels.
struct Parsed {
  std::map<std::string, std::string> types;
  std::map<std::string, int> helps;
  std::map<std::string, double> samples;  // "name{labels}" -> value
};

Parsed Parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    if (line.rfind("# HELP ", 0) == 0) {
      std::string hash, help, name;
      l >> hash >> help >> name;
      ++p.helps[name];
    } else if (line.rfind("# TYPE ", 0) == 0) {
      std::string hash, type, name, kind;
      l >> hash >> type >> name >> kind;
      EXPECT_EQ(p.types.count(name), 0u) << "second TYPE for " << name;
      p.types[name] = kind;
    } else {
      const size_t space = line.rfind(' ');
      p.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
  return p;
}

TEST(MetricsTest, RenderFollowsTheNamingRules) {
  Metrics m;
  m.jobs.Inc(JobOutcome::kCompleted, 2);
  m.jobs.Inc(JobOutcome::kDeadline);
  m.messages_received.Inc(MessageTypeOf("surprise"));
  m.connected.Set(1);
  m.job_duration.Observe(std::chrono::seconds(3));
  const Parsed p = Parse(m.Render());

  for (const auto& [name, kind] : p.types) {
    EXPECT_EQ(p.helps.at(name), 1) << name;
    const bool total = name.size() > 6 && name.substr(name.size() - 6) == "_total";
    EXPECT_EQ(kind == "counter", total) << name << " is a " << kind;
  }
  EXPECT_EQ(p.types.size(), p.helps.size());
  EXPECT_EQ(p.types.at("talvoro_node_job_duration_seconds"), "histogram");
  EXPECT_EQ(p.samples.at("talvoro_node_jobs_total{outcome=\"completed\"}"), 2);
  EXPECT_EQ(p.samples.at("talvoro_node_jobs_total{outcome=\"deadline\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_jobs_total{outcome=\"stopping\"}"), 0);
  EXPECT_EQ(p.samples.at("talvoro_node_control_messages_received_total{type=\"other\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_connected"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_bucket{le=\"1\"}"), 0);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_bucket{le=\"5\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_bucket{le=\"+Inf\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_sum"), 3);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_count"), 1);
  // The process's own figures.
  EXPECT_GT(p.samples.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(p.samples.at("process_open_fds"), 2);
  EXPECT_GE(p.samples.at("process_cpu_seconds_total"), 0);
  const double started = p.samples.at("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);
}

// What a child process reads as its own start time, in a /proc mounted as
// given: "ok <seconds>", or "skip <why>" where the mount cannot be made.
std::string StartTimeSeenByAChild(bool proc_subset_pid) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "fail pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "fail fork";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    char out[128];
    const auto report = [&](const char* line) {
      (void)!::write(pipe_fds[1], line, std::strlen(line));
      ::_exit(0);
    };
    if (proc_subset_pid) {
      // A mount namespace of its own, so that the test's /proc stays.
      if (::unshare(CLONE_NEWNS) != 0) report("skip no mount namespace (needs root)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report("skip cannot make the mounts private");
      }
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
        report("skip cannot mount proc with subset=pid (kernel before 5.8?)");
      }
      if (::access("/proc/stat", F_OK) == 0) report("skip subset=pid left /proc/stat visible");
    }
    std::snprintf(out, sizeof out, "ok %.3f", ReadProcessStats().start_time_seconds);
    report(out);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[128];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// process_start_time_seconds is the moment the process started, also where
// /proc shows processes only (the service's ProcSubset=pid hides /proc/stat
// and its boot time): read in a process started just now, it lies between
// the test's clock readings around the start, give or take the clock tick
// of /proc/<pid>/stat and the rounding of the boot time.
TEST(ProcessStatsTest, StartTimeAlsoWithProcSubsetPid) {
  struct Case {
    const char* name;
    bool proc_subset_pid;
  };
  for (const Case c : {Case{"/proc as it is", false}, Case{"/proc mounted subset=pid", true}}) {
    SCOPED_TRACE(c.name);
    const double before = WallSeconds();
    const std::string got = StartTimeSeenByAChild(c.proc_subset_pid);
    const double after = WallSeconds();
    if (got.rfind("skip ", 0) == 0) GTEST_SKIP() << got.substr(5);
    ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
    const double started = std::stod(got.substr(3));
    EXPECT_GE(started, before - 1.0);
    EXPECT_LE(started, after + 1.0);
  }
}

}  // namespace
}  // namespace talvoro::metrics
