// The agent's small synchronisation primitives: the end of a connection,
// a cancellation signal and the job slots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace talvoro::agent {

// The longest one wait of the threads that serve a connection lasts before
// it looks at what it waits for again: a wake-up that the system or the
// threading library loses costs at most this long.
inline constexpr std::chrono::seconds kLookAgain{1};

// The end of one connection, for the threads that serve it until then (the
// heartbeat, the shutdown watcher): a flag and a condition variable, not a
// stop token. With MinGW-w64's libstdc++ 12, a thread that leaves a wait
// with a stop token while the stopping thread still runs the token's
// callback can hang for good (its stop_callback's destructor waits on a
// semaphore whose wake-up is lost), and with it the join of the connection.
class Ending {
 public:
  using Clock = std::chrono::steady_clock;
  // Any thread, any number of times.
  void Set();
  bool IsSet() const { return set_.load(); }
  // Waits until Set (true) or until `until` has passed (false).
  bool WaitUntil(Clock::time_point until) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// A cancellation signal that can fire once. The start command cancels the
// one of a connection when the node has stopped.
class Context {
 public:
  void Cancel();
  bool Cancelled() const;
  // Stopped by Cancel(), for what waits in code that takes a stop token
  // (the dial).
  std::stop_token Token() const { return stop_.get_token(); }
  // Blocks until Cancel() has been called.
  void Wait() const;
  // Blocks until Cancel() has been called (true) or over is Set (false), so
  // that a waiter for a signal that never fires can still be released when
  // what it guards is over: whoever sets over then calls Wake.
  bool Wait(const Ending& over) const;
  // Wakes the waits of Wait(over) to look at over again.
  void Wake() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::stop_source stop_;
};

// A counting semaphore of job slots whose waiters get free slots one at a
// time, strictly in the order in which they began to wait; a new arrival
// never takes a slot while anyone waits. A waiter is work queued with
// Enqueue, which holds no thread while it waits.
class Semaphore {
 public:
  // Work that holds a slot once it is handed out: whoever receives it from
  // Enqueue or Release must run it and then call Release.
  using Work = std::function<void()>;

  explicit Semaphore(int64_t capacity);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Returns work itself when a slot was free and nobody waited: it holds
  // the slot now. Otherwise queues it behind every earlier waiter and
  // returns empty work; a later Release hands it out.
  [[nodiscard]] Work Enqueue(Work work);
  // Gives a slot back. With waiters, the slot passes straight to the first:
  // its work is returned to the caller, who must run it. Returns empty work
  // otherwise.
  [[nodiscard]] Work Release();
  // Takes every queued work out of the queue, in order, without a slot:
  // the caller runs it and must not call Release for it.
  [[nodiscard]] std::vector<Work> TakeQueued();

  int64_t capacity() const { return capacity_; }
  // Waiters queued right now.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  int64_t capacity_;
  int64_t available_;  // free slots; 0 whenever waiters_ is not empty
  std::deque<Work> waiters_;
};

}  // namespace talvoro::agent
