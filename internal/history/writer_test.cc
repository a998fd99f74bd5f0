// The writer: events reach the store in batches, survive the writer's end,
// a full queue drops and counts, and old events go with a clock the test
// sets.
#include "internal/history/writer.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace talvoro::history {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

Event Answered(Clock::time_point at, int64_t tokens) {
  Event e;
  e.at = at;
  e.kind = Kind::kChat;
  e.ok = true;
  e.tokens = tokens;
  return e;
}

Usage ReadBack(const std::string& path, Clock::time_point now) {
  auto store = Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  auto usage = (*store)->Read(now, 3660, 100000);
  EXPECT_TRUE(usage) << usage.error().message();
  return usage ? *usage : Usage{};
}

TEST(WriterTest, EventsOutliveTheWriterAndAddUpAcrossRuns) {
  testing::TempDir dir;
  const std::string path = (dir.path() / kFileName).string();
  const auto now = Clock::now();
  for (int run = 0; run < 3; ++run) {
    auto w = Writer::Open({.path = path});
    ASSERT_TRUE(w) << w.error().message();
    for (int i = 0; i < 100; ++i) (*w)->Record(Answered(now, 1));
    // No flush: the writer's end writes what is queued.
  }
  const Usage u = ReadBack(path, now);
  EXPECT_EQ(u.all.chats_answered, 300);
  EXPECT_EQ(u.all.tokens, 300);
}

TEST(WriterTest, FlushWritesWithoutWaitingForTheWindow) {
  testing::TempDir dir;
  const std::string path = (dir.path() / kFileName).string();
  auto w = Writer::Open({.path = path, .batch_window = std::chrono::hours(1)});
  ASSERT_TRUE(w) << w.error().message();
  (*w)->Record(Answered(Clock::now(), 7));
  (*w)->Flush();
  EXPECT_EQ(ReadBack(path, Clock::now()).all.tokens, 7);
  EXPECT_FALSE((*w)->failed());
  EXPECT_EQ((*w)->dropped(), 0u);
}

TEST(WriterTest, AFullQueueDropsAndCounts) {
  testing::TempDir dir;
  const std::string path = (dir.path() / kFileName).string();
  constexpr int kEvents = 20000;
  uint64_t dropped = 0;
  {
    auto w = Writer::Open({.path = path, .queue_limit = 8});
    ASSERT_TRUE(w) << w.error().message();
    for (int i = 0; i < kEvents; ++i) (*w)->Record(Answered(Clock::now(), 1));
    (*w)->Flush();
    dropped = (*w)->dropped();
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<uint64_t>(ReadBack(path, Clock::now()).all.tokens) + dropped,
            static_cast<uint64_t>(kEvents));
}

TEST(WriterTest, PrunesByItsClock) {
  testing::TempDir dir;
  const std::string path = (dir.path() / kFileName).string();
  const auto start = Clock::now();
  auto now = std::make_shared<std::atomic<Clock::time_point>>(start);
  auto w = Writer::Open({.path = path,
                         .clock = [now] { return now->load(); },
                         .prune_every = milliseconds(20)});
  ASSERT_TRUE(w) << w.error().message();
  (*w)->Record(Answered(start, 5));
  (*w)->Flush();
  // 29 days on: kept.
  now->store(start + hours(24 * 29));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(ReadBack(path, now->load()).events.size(), 1u);
  // 31 days on: the event goes, its day's totals stay.
  now->store(start + hours(24 * 31));
  EXPECT_TRUE(testing::Eventually([&] { return ReadBack(path, now->load()).events.empty(); }));
  EXPECT_EQ(ReadBack(path, now->load()).all.tokens, 5);
}

}  // namespace
}  // namespace talvoro::history
