#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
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
  EXPECT_TRUE(sem.TryAcquire());
  sem.Acquire();
  EXPECT_FALSE(sem.TryAcquire());

  // A blocked Acquire is woken by a Release from another thread.
  std::thread waiter([&] { sem.Acquire(); });
  sem.Release();
  waiter.join();
  EXPECT_FALSE(sem.TryAcquire());

  // Releasing more than was taken never raises the capacity.
  sem.Release();
  sem.Release();
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
}

TEST(ContextTest, WaitEndsOnCancelOrStop) {
  // Released by a stop request while the signal never fires.
  auto ctx = std::make_shared<Context>();
  std::stop_source stop;
  bool fired = true;
  std::thread waiter([&] { fired = ctx->Wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(fired);
  EXPECT_FALSE(ctx->Cancelled());

  // Released by the signal.
  std::stop_source never;
  std::thread waiter2([&] { fired = ctx->Wait(never.get_token()); });
  ctx->Cancel();
  waiter2.join();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx->Cancelled());
  ctx->Wait();  // already fired: returns at once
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
