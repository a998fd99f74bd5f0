#include "internal/platform/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/poller_test_sockets.h"

namespace talvoro::platform {
namespace {

using testing::CloseSocket;
using testing::Drain;
using testing::SendBytes;
using testing::SocketPair;

// Long enough never to be reached when the poller works; a broken one
// fails the test instead of hanging it.
constexpr int kLongWaitMs = 30000;

// The events reported for s, 0 when it was not reported.
unsigned EventsOf(const std::vector<PollEvent>& ready, PollSocket s) {
  unsigned events = 0;
  for (const PollEvent& e : ready) {
    if (e.socket == s) events |= e.events;
  }
  return events;
}

// Closes a pair's sockets when the test ends, however it ends.
struct Pair {
  PollSocket a;
  PollSocket b;
  bool b_open = true;
  Pair(PollSocket sa, PollSocket sb) : a(sa), b(sb) {}
  ~Pair() {
    CloseSocket(a);
    if (b_open) CloseSocket(b);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

TEST(PollerTest, WakeEndsAWaitAndWakesBeforeItCountAsOne) {
  auto poller = Poller::Create();
  ASSERT_NE(poller, nullptr);
  std::vector<PollEvent> ready;

  EXPECT_FALSE(poller->Wait(0, ready, 64));
  poller->Wake();
  poller->Wake();
  poller->Wake();
  EXPECT_TRUE(poller->Wait(kLongWaitMs, ready, 64));
  EXPECT_TRUE(ready.empty());
  EXPECT_FALSE(poller->Wait(0, ready, 64)) << "the wakes before the wait were one";

  // From another thread, while the wait is on (or just before it).
  std::thread waker([&] { poller->Wake(); });
  EXPECT_TRUE(poller->Wait(kLongWaitMs, ready, 64));
  waker.join();
}

TEST(PollerTest, ReportsWhatIsWatchedForWhileItIsWatched) {
  auto poller = Poller::Create();
  ASSERT_NE(poller, nullptr);
  const auto made = SocketPair();
  ASSERT_TRUE(made);
  Pair p(made->first, made->second);
  std::vector<PollEvent> ready;

  poller->Watch(p.a, kPollIn);
  EXPECT_FALSE(poller->Wait(0, ready, 64));
  EXPECT_EQ(EventsOf(ready, p.a), 0u) << "nothing to read yet";

  ASSERT_TRUE(SendBytes(p.b, 10));
  EXPECT_FALSE(poller->Wait(kLongWaitMs, ready, 64));
  EXPECT_EQ(EventsOf(ready, p.a), kPollIn);
  EXPECT_EQ(Drain(p.a), 10u);
  poller->Wait(0, ready, 64);
  EXPECT_EQ(EventsOf(ready, p.a), 0u) << "read empty";

  // Watching again replaces what was watched.
  poller->Watch(p.a, kPollIn | kPollOut);
  poller->Wait(kLongWaitMs, ready, 64);
  EXPECT_EQ(EventsOf(ready, p.a), kPollOut);
  poller->Watch(p.a, kPollIn);
  poller->Wait(0, ready, 64);
  EXPECT_EQ(EventsOf(ready, p.a), 0u) << "writable, but no longer watched for it";

  // Forgotten: data waits unreported.
  poller->Forget(p.a);
  ASSERT_TRUE(SendBytes(p.b, 5));
  poller->Wait(0, ready, 64);
  EXPECT_EQ(EventsOf(ready, p.a), 0u);

  // The peer gone: readable (the end of the stream), for the reader to see.
  poller->Watch(p.a, kPollIn);
  CloseSocket(p.b);
  p.b_open = false;
  poller->Wait(kLongWaitMs, ready, 64);
  EXPECT_NE(EventsOf(ready, p.a) & kPollIn, 0u);
  EXPECT_EQ(Drain(p.a), 5u);
}

// A hold is a sleep: neither a ready socket nor a wake cuts it short, and
// both are still there for the wait after it.
TEST(PollerTest, HoldSleepsThroughReadySocketsAndWakes) {
  using Clock = std::chrono::steady_clock;
  auto poller = Poller::Create();
  ASSERT_NE(poller, nullptr);
  const auto made = SocketPair();
  ASSERT_TRUE(made);
  Pair p(made->first, made->second);
  std::vector<PollEvent> ready;
  poller->Watch(p.a, kPollIn);
  ASSERT_TRUE(SendBytes(p.b, 3));
  poller->Wake();

  const auto hold = std::chrono::milliseconds(20);
  const Clock::time_point before = Clock::now();
  if (!poller->Hold(hold)) {
    GTEST_SKIP() << "no timer fine enough on this system: the loop never holds";
  }
  EXPECT_GE(Clock::now() - before, hold - std::chrono::milliseconds(1));
  EXPECT_TRUE(poller->Wait(0, ready, 64));
  EXPECT_EQ(EventsOf(ready, p.a), kPollIn);
}

// More ready sockets than one wait reports: the rest come in the next
// waits, not the same few every time.
TEST(PollerTest, MoreReadyThanOneWaitReportsAllTakeTheirTurn) {
  auto poller = Poller::Create();
  ASSERT_NE(poller, nullptr);
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 5; ++i) {
    const auto made = SocketPair();
    ASSERT_TRUE(made);
    pairs.push_back(std::make_unique<Pair>(made->first, made->second));
    ASSERT_TRUE(SendBytes(made->second, 1));
    poller->Watch(made->first, kPollIn);
  }
  std::set<PollSocket> seen;
  std::vector<PollEvent> ready;
  for (int wait = 0; wait < 3; ++wait) {
    poller->Wait(kLongWaitMs, ready, 2);
    EXPECT_EQ(ready.size(), 2u);
    for (const PollEvent& e : ready) seen.insert(e.socket);
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace talvoro::platform
