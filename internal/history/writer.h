// Takes the node's events without ever making the caller wait on the disk:
// Record puts them in a bounded queue, and a thread of the writer's own
// writes them to the store in batches. A store that cannot be written (a
// full disk, a read-only one) costs one log line and the history from then
// on, never the work that reported the event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/errors/error.h"
#include "internal/history/event.h"
#include "internal/history/store.h"

namespace talvoro::history {

struct WriterOptions {
  std::string path;
  // The wall clock of pruning; tests set their own.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Events waiting to be written; beyond, new ones are dropped and counted.
  std::size_t queue_limit = 4096;
  // How long the first event of a batch waits for more: the most a crash of
  // the process (or, with the checkpoint, a power cut) takes from the history.
  std::chrono::milliseconds batch_window{1000};
  // How often old single events are removed (and once at the open).
  std::chrono::milliseconds prune_every = std::chrono::hours(1);
};

class Writer : public Recorder {
 public:
  // Opens the store and starts the writing thread.
  static Result<std::unique_ptr<Writer>> Open(WriterOptions options);
  // Writes what is queued, then stops the thread.
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Record(Event event) noexcept override;

  // Events dropped: the queue was full, or the store had failed.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Whether a write failed (and the history stopped).
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Blocks until every event recorded before the call is written (or the
  // store failed); for tests and the orderly stop.
  void Flush();

 private:
  Writer(WriterOptions options, std::unique_ptr<Store> store);
  void Run(std::stop_token stop);
  void Fail(const Error& error);

  const WriterOptions options_;
  std::unique_ptr<Store> store_;  // the writing thread's alone
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable written_;
  std::deque<Event> queue_;   // guarded by mu_
  uint64_t taken_ = 0;        // mu_: events taken off the queue so far
  uint64_t done_ = 0;         // mu_: of those, written or given up
  uint64_t recorded_ = 0;     // mu_: events put on the queue so far
  uint64_t flush_to_ = 0;     // mu_: a Flush waits for this many to be done
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> failed_{false};
  std::jthread thread_;       // last: stopped and joined first
};

}  // namespace talvoro::history
