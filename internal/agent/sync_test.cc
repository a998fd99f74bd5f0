#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/sync.h"
#include "internal/agent/ticker.h"

namespace talvoro::agent {
namespace {

using std::chrono::seconds;

TEST(NewTest, JobSlotsFromMaxConcurrentJobs) {
  const struct {
    int64_t configured;
    int64_t slots;
  } cases[] = {{4, 4}, {1, 1}, {0, 1}, {-3, 1}};
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Node.MaxConcurrentJobs = c.configured;
    auto agent = Agent::New(cfg);
    EXPECT_EQ(agent->sem().capacity(), c.slots) << "maxConcurrentJobs " << c.configured;
    EXPECT_EQ(&agent->cfg(), cfg.get());
  }
}

TEST(SemaphoreTest, SlotsRunOutAndComeBack) {
  Semaphore sem(2);
  int ran = 0;
  auto count = [&ran] { ++ran; };
  ASSERT_TRUE(sem.Enqueue(count));
  ASSERT_TRUE(sem.Enqueue(count));
  EXPECT_FALSE(sem.Enqueue(count));

  // A release hands the slot to the queued work.
  Semaphore::Work next = sem.Release();
  ASSERT_TRUE(next);
  next();
  EXPECT_EQ(sem.waiting(), 0u);

  // Releasing more than was taken never raises the capacity.
  EXPECT_FALSE(sem.Release());
  EXPECT_FALSE(sem.Release());
  EXPECT_FALSE(sem.Release());
  EXPECT_TRUE(sem.Enqueue(count));
  EXPECT_TRUE(sem.Enqueue(count));
  EXPECT_FALSE(sem.Enqueue(count));
  EXPECT_EQ(sem.waiting(), 1u);
  EXPECT_EQ(ran, 1);
}

// Waiting work gets the slot in the order in which it began to wait, and
// nothing arriving later overtakes it; each holder hands the slot on from
// its own thread, as a job thread does.
TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  std::mutex mu;
  std::vector<std::string> served;
  auto serve = [&](const std::string& name) {
    std::lock_guard lock(mu);
    served.push_back(name);
  };
  auto work = [&](const std::string& name) -> Semaphore::Work {
    return [&serve, name] { serve(name); };
  };

  Semaphore::Work first = sem.Enqueue(work("w0"));
  ASSERT_TRUE(first) << "a free slot is taken at once";
  first();

  for (const char* name : {"w1", "w2", "w3", "w4"}) EXPECT_FALSE(sem.Enqueue(work(name)));
  EXPECT_EQ(sem.waiting(), 4u);
  // Late arrivals queue behind everyone.
  EXPECT_FALSE(sem.Enqueue(work("w5")));

  // w0 is done: its holder releases and runs whatever the slot passes to,
  // on a thread of its own.
  std::thread holder([&] {
    for (auto next = sem.Release(); next; next = sem.Release()) next();
  });
  holder.join();
  // The last holder gave the slot back: it is free again, for one.
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_TRUE(sem.Enqueue(work("w6")));
  EXPECT_FALSE(sem.Enqueue(work("w7")));

  std::lock_guard lock(mu);
  EXPECT_EQ(served, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5"}));
}

// With several slots, each release hands on exactly one slot.
TEST(SemaphoreTest, EachReleaseHandsOnOneSlot) {
  Semaphore sem(2);
  int ran = 0;
  auto count = [&ran] { ++ran; };
  ASSERT_TRUE(sem.Enqueue(count));
  ASSERT_TRUE(sem.Enqueue(count));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sem.Enqueue(count));
  Semaphore::Work next = sem.Release();
  ASSERT_TRUE(next);
  next();
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_TRUE(sem.Release());
  EXPECT_TRUE(sem.Release());
  EXPECT_FALSE(sem.Release());  // nobody waits: one slot free
  EXPECT_TRUE(sem.Enqueue(count));
  EXPECT_FALSE(sem.Enqueue(count));
  EXPECT_EQ(ran, 1);
}

TEST(ContextTest, WaitEndsOnCancelOrWhenWhatItGuardsIsOver) {
  // Released by the end of what it guards while the signal never fires.
  auto ctx = std::make_shared<Context>();
  Ending over;
  bool fired = true;
  std::thread waiter([&] { fired = ctx->Wait(over); });
  over.Set();
  ctx->Wake();
  waiter.join();
  EXPECT_FALSE(fired);
  EXPECT_FALSE(ctx->Cancelled());

  // Released by the signal.
  Ending never;
  std::thread waiter2([&] { fired = ctx->Wait(never); });
  ctx->Cancel();
  waiter2.join();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx->Cancelled());
  ctx->Wait();  // already fired: returns at once
  EXPECT_TRUE(ctx->Wait(never));
}

// An end set from another thread, before or during the wait, ends it; a
// wait for a time that passes without one ends false. Many short-lived
// waiters ended at once, as each connection's threads are, all return.
TEST(EndingTest, EndsTheWaitOrItsTime) {
  using Clock = Ending::Clock;
  Ending ending;
  const auto t0 = Clock::now();
  EXPECT_FALSE(ending.WaitUntil(t0 + std::chrono::milliseconds(20)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
  std::thread waiter([&] { EXPECT_TRUE(ending.WaitUntil(Clock::now() + std::chrono::hours(1))); });
  ending.Set();
  waiter.join();
  EXPECT_TRUE(ending.IsSet());
  EXPECT_TRUE(ending.WaitUntil(Clock::time_point{}));  // set already: at once

  for (int i = 0; i < 500; ++i) {
    Ending e;
    std::thread t([&] { (void)e.WaitUntil(Clock::now() + std::chrono::seconds(10)); });
    e.Set();
    t.join();
  }
}

TEST(TickerTest, MissedTicksCollapseIntoOne) {
  const Clock::time_point t0{};
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const struct {
    const char* name;
    double served;  // tick just served
    double now;     // when its write ended
    double due;     // when the next one goes out
    double tick;    // which tick that is
  } cases[] = {
      {"quick write", 10, 10.001, 20, 20},
      {"write ended exactly on the next tick", 10, 20, 20, 20},
      {"one tick missed", 10, 25, 25, 20},
      {"several missed: one waits, the rest dropped", 10, 47, 47, 40},
      {"after serving the waiting tick the rhythm resumes", 40, 47.002, 50, 50},
      {"first tick", 0, 0, 10, 10},
  };
  for (const auto& c : cases) {
    const Tick next = nextTick(t0, seconds(10), at(c.served), at(c.now));
    EXPECT_EQ(next.due, at(c.due)) << c.name;
    EXPECT_EQ(next.tick, at(c.tick)) << c.name;
  }
}

}  // namespace
}  // namespace talvoro::agent
