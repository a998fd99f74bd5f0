/*
 * Checks the histogram arithmetic, the mapping of message types to labels, and the page that
 * Render produces. The page is read back through Parse into maps, so the checks look up exact
 * series names instead of comparing whole texts. Each test that records values builds its own
 * Histogram or Metrics, so its counts start at zero. The process figures come from the live system
 * and are therefore checked by presence and range, not by exact value.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/proc_stats.h"

namespace talvoro::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The separate buckets hold 3, 1, 0 and 1, which Read accumulates to 3, 4, 4, 5. The sum is 0.5 +
// 1 + 5 + 500 ms, with nothing from the negative duration.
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
    // Gathered observations stay invisible to readers until the flush.
    EXPECT_EQ(h.Read().count, 0u);
    batch.Flush();
    EXPECT_EQ(batch.pending(), 0u);
    EXPECT_EQ(h.Read().cumulative[0], 1u);
    EXPECT_EQ(h.Read().cumulative[1], 2u);
    // Left unflushed on purpose: the end of the scope must deliver it. At 50 ms it lies above both
    // bounds, so it raises the count to 3 but leaves cumulative[1] at 2.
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
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10000; ++i) {
        // Gives 0 to 126 microseconds, with each thread in a bucket of its own: 0-6, 40-46, 80-86
        // and 120-126 fall under the bounds 10, 50, 100 and 250. The sum is still shared by all
        // four.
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
  // Exact totals hold only after the joins, which also make the threads' relaxed additions visible
  // here.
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
  // Text from a peer must come out as the fixed label, never as a label of its own.
  EXPECT_EQ(MessageTypeOf("secret-looking text\n{}"), MessageType::kOther);
  EXPECT_EQ(MessageTypeOf(""), MessageType::kOther);
}

// Reads the exposition back: each family's TYPE, and every sample's name
// and labels.
struct Parsed {
  // helps counts HELP lines per name, so a repeated one shows up as 2, while a repeated sample
  // would just overwrite the earlier value.
  std::map<std::string, std::string> types;
  std::map<std::string, int> helps;
  std::map<std::string, double> samples;  // "name{labels}" -> value
};

// Takes each line that is neither HELP nor TYPE for a sample. A blank line or a value that is no
// number makes std::stod throw, which fails the test.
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
      // Splits at the last space, because the value never holds one while a label value might.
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
    // The length check keeps size() - 6 from wrapping around on a short name.
    const bool total = name.size() > 6 && name.substr(name.size() - 6) == "_total";
    // Works both ways: a counter without the suffix fails, and so does any other kind that has it.
    EXPECT_EQ(kind == "counter", total) << name << " is a " << kind;
  }
  // With the loop above, this rules out a HELP line whose family has no TYPE.
  EXPECT_EQ(p.types.size(), p.helps.size());
  EXPECT_EQ(p.types.at("talvoro_node_job_duration_seconds"), "histogram");
  EXPECT_EQ(p.samples.at("talvoro_node_jobs_total{outcome=\"completed\"}"), 2);
  EXPECT_EQ(p.samples.at("talvoro_node_jobs_total{outcome=\"deadline\"}"), 1);
  // An outcome that never happened must still appear, with the value 0.
  EXPECT_EQ(p.samples.at("talvoro_node_jobs_total{outcome=\"stopping\"}"), 0);
  EXPECT_EQ(p.samples.at("talvoro_node_control_messages_received_total{type=\"other\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_connected"), 1);
  // The 3 second job lies above the bound 1 and below 5, so the count starts at le="5" and carries
  // on to +Inf.
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_bucket{le=\"1\"}"), 0);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_bucket{le=\"5\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_bucket{le=\"+Inf\"}"), 1);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_sum"), 3);
  EXPECT_EQ(p.samples.at("talvoro_node_job_duration_seconds_count"), 1);
  // The process's own figures: each one the system gives, and only those.
  const platform::ProcessFigures given = platform::ReadProcessFigures();
  const struct {
    const char* name;
    bool given;
  } figures[] = {
      {"process_cpu_seconds_total", given.cpu_seconds.has_value()},
      {"process_start_time_seconds", given.start_time_seconds.has_value()},
      {"process_resident_memory_bytes", given.resident_bytes.has_value()},
      {"process_virtual_memory_bytes", given.virtual_bytes.has_value()},
      {"process_open_fds", given.open_descriptors.has_value()},
      {"process_max_fds", given.max_descriptors.has_value()},
      {"process_threads", given.threads.has_value()},
  };
  // These figures are read again after Render, so only their presence is compared; the values may
  // have moved in between.
  for (const auto& f : figures) {
    EXPECT_EQ(p.samples.count(f.name), f.given ? 1u : 0u) << f.name;
    EXPECT_EQ(p.types.count(f.name), f.given ? 1u : 0u) << f.name;
  }
  // at() throws on a missing name, so resident memory, CPU time and start time must be given
  // wherever this test runs. Descriptors and threads may be absent.
  EXPECT_GT(p.samples.at("process_resident_memory_bytes"), 0);
  if (given.open_descriptors) {
    EXPECT_GT(p.samples.at("process_open_fds"), 2);
  }
  if (given.threads) {
    EXPECT_GE(p.samples.at("process_threads"), 1);
  }
  EXPECT_GE(p.samples.at("process_cpu_seconds_total"), 0);
  const double started = p.samples.at("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // Allows a second of slack, as std::time gives whole seconds. The lower limit of an hour would
  // expose a wrong unit or epoch.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);
}

}  // namespace
}  // namespace talvoro::metrics
