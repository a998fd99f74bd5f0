// The store on its own: what a batch adds to its day, totals across a
// reopening, the summary's spans and the pruning of single events.
#include "internal/history/store.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/history/usage_json.h"
#include "tests/support/temp_dir.h"

namespace talvoro::history {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

// Noon of a fixed day, so that hours either side stay on that local date
// whatever the machine's zone.
Clock::time_point Noon() {
  std::tm t{};
  t.tm_year = 2027 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 4;
  t.tm_hour = 12;
  // -1 lets mktime work out whether daylight saving time is in force; a wrong flag would move the
  // hour off noon.
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

Event Job(Clock::time_point at, bool ok, milliseconds ran, std::string id = "j") {
  Event e;
  e.at = at;
  e.kind = Kind::kJob;
  e.ok = ok;
  e.subject = std::move(id);
  e.detail = "echo";
  e.duration = ran;
  // Two lines, so that the store's cut to the first one shows.
  if (!ok) e.reason = "exit status 1: worker said no\nsecond line";
  return e;
}

Event Chat(Clock::time_point at, bool ok, int64_t tokens) {
  Event e;
  e.at = at;
  e.kind = Kind::kChat;
  e.ok = ok;
  e.subject = "r1";
  e.detail = "llama";
  e.tokens = tokens;
  return e;
}

Event Other(Clock::time_point at, Kind kind, std::string reason) {
  Event e;
  e.at = at;
  e.kind = kind;
  e.reason = std::move(reason);
  return e;
}

std::string StorePath(const testing::TempDir& dir) { return (dir.path() / kFileName).string(); }

TEST(StoreTest, TotalsSurviveAReopening) {
  testing::TempDir dir;
  const auto now = Noon();
  {
    // The block closes this store, so the totals read below must come back from the file.
    auto store = Store::Open(StorePath(dir));
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Write({Job(now, true, milliseconds(1800000)), Job(now, false, milliseconds(5)),
                                 Chat(now, true, 40), Chat(now, false, 2),
                                 Other(now, Kind::kPause, "paused by the owner"),
                                 Other(now, Kind::kResume, "resumed"),
                                 Other(now, Kind::kConnection, "read: EOF")}));
  }
  auto store = Store::Open(StorePath(dir));
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->Write({Job(now + hours(1), true, milliseconds(1800000))}));
  auto usage = (*store)->Read(now + hours(2), 7);
  ASSERT_TRUE(usage) << usage.error().message();
  // The failed job and chat count as well: 1800000 + 5 + 1800000 = 3600005 ms and 40 + 2 = 42
  // tokens. The resume adds to no figure.
  const Totals want{.jobs_completed = 2, .jobs_failed = 1, .chats_answered = 1,
                    .chats_failed = 1, .tokens = 42, .container_ms = 3600005,
                    .pauses = 1, .connection_losses = 1};
  EXPECT_EQ(usage->today, want);
  EXPECT_EQ(usage->last_7_days, want);
  EXPECT_EQ(usage->all, want);
  EXPECT_EQ(usage->first_day, "2027-01-04");
  // Both batches fall on the same day, so the second adds to its row instead of making another.
  ASSERT_EQ(usage->days.size(), 1u);
  EXPECT_EQ(usage->days[0].day, "2027-01-04");
  // Seven from the first batch and one from the second; the resume is stored though it counts
  // nowhere.
  ASSERT_EQ(usage->events.size(), 8u);
  // The job of 13:00; the other seven events share noon.
  EXPECT_EQ(usage->events[0].outcome, "completed");  // newest first
  // A failure keeps its first line only.
  bool saw_failed_job = false;
  for (const auto& e : usage->events) {
    if (e.kind == "job" && e.outcome == "failed") {
      saw_failed_job = true;
      EXPECT_EQ(e.reason, "exit status 1: worker said no");
    }
  }
  EXPECT_TRUE(saw_failed_job);
  const auto v = UsageValue(*usage);
  EXPECT_DOUBLE_EQ(v["summary"]["today"]["containerHours"].get<double>(), 3600005 / 3.6e6);
  EXPECT_EQ(v["events"].size(), 8u);
}

TEST(StoreTest, SummarySpansByDay) {
  testing::TempDir dir;
  const auto now = Noon();
  auto store = Store::Open(StorePath(dir));
  ASSERT_TRUE(store) << store.error().message();
  // Today, 3 days ago, 6 days ago (still in the 7), 7 and 40 days ago.
  struct Case {
    int days_ago;
    bool today, week;
  };
  const std::vector<Case> cases = {
      {0, true, true}, {3, false, true}, {6, false, true}, {7, false, false}, {40, false, false}};
  std::vector<Event> batch;
  // From noon, steps of 24 hours reach the intended dates even if a clock change shifts them by an
  // hour: 6 back is 2026-12-29, 7 back is 2026-12-28.
  for (const Case& c : cases) batch.push_back(Chat(now - hours(24) * c.days_ago, true, 1));
  ASSERT_TRUE((*store)->Write(batch));
  auto usage = (*store)->Read(now, 7);
  ASSERT_TRUE(usage) << usage.error().message();
  int64_t today = 0, week = 0;
  for (const Case& c : cases) {
    // Each chat carries one token, so the sums are counts of cases: 1 today, 3 in the week, 5 in
    // all.
    today += c.today;
    week += c.week;
  }
  EXPECT_EQ(usage->today.tokens, today);
  EXPECT_EQ(usage->last_7_days.tokens, week);
  EXPECT_EQ(usage->all.tokens, static_cast<int64_t>(cases.size()));
  EXPECT_EQ(usage->days.size(), 3u);  // the days within the 7 asked for
  EXPECT_EQ(usage->first_day, LocalDay(now - hours(24) * 40));
  // 60 days start 59 back, which takes in the event of 40 days ago.
  EXPECT_EQ((*store)->Read(now, 60)->days.size(), 5u);
}

TEST(StoreTest, PruningDropsOldEventsAndKeepsTheirDays) {
  testing::TempDir dir;
  const auto now = Noon();
  auto store = Store::Open(StorePath(dir));
  ASSERT_TRUE(store) << store.error().message();
  // Ages, and whether Prune leaves them: an hour either side of the 30-day limit, and one further
  // off in each direction.
  const std::vector<std::pair<hours, bool>> cases = {
      {hours(24) * 29, true}, {hours(24) * 30 - hours(1), true}, {hours(24) * 30 + hours(1), false},
      {hours(24) * 400, false}};
  std::vector<Event> batch;
  for (const auto& [age, kept] : cases) {
    batch.push_back(Job(now - age, true, milliseconds(1000), kept ? "kept" : "pruned"));
  }
  ASSERT_TRUE((*store)->Write(batch));
  ASSERT_TRUE((*store)->Prune(now));
  // Both limits are well above what was written, so an event missing here was pruned and not just
  // left out by Read.
  auto usage = (*store)->Read(now, 3660, 100);
  ASSERT_TRUE(usage) << usage.error().message();
  int kept = 0;
  for (const auto& c : cases) kept += c.second;
  ASSERT_EQ(usage->events.size(), static_cast<std::size_t>(kept));
  for (const auto& e : usage->events) EXPECT_EQ(e.subject, "kept");
  // The days' totals stay for ever.
  EXPECT_EQ(usage->all.jobs_completed, static_cast<int64_t>(cases.size()));
  // 4 jobs of 1000 ms each, though two of them have no event left.
  EXPECT_EQ(usage->all.container_ms, static_cast<int64_t>(cases.size()) * 1000);
}

TEST(StoreTest, ShortReasonCutsOnACharacter) {
  // The é takes two bytes in UTF-8, at kMaxReason - 1 and kMaxReason. A plain cut would keep the
  // first alone, so ShortReason drops both.
  const std::string long_text = std::string(kMaxReason - 1, 'a') + "\u00e9tail";
  const std::string cut = ShortReason(long_text);
  EXPECT_EQ(cut, std::string(kMaxReason - 1, 'a'));  // not half of the é
  EXPECT_EQ(ShortReason("one\r\ntwo"), "one");
  EXPECT_EQ(ShortReason(""), "");
}

TEST(StoreTest, AFileThatIsNoStoreIsAnError) {
  testing::TempDir dir;
  const std::string path = StorePath(dir);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // sqlite3_open_v2 does not reject such a file, as it leaves the content unchecked; the error
    // comes from the statements Open runs next.
    std::fputs("not a database, just some text that is long enough to have a header", f);
    std::fclose(f);
  }
  auto store = Store::Open(path);
  ASSERT_FALSE(store);
  // rfind from position 0 can only match at the start, so this tests for the prefix.
  EXPECT_EQ(store.error().message().rfind(path + ": ", 0), 0u) << store.error().message();
}

}  // namespace
}  // namespace talvoro::history
