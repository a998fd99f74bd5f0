#include "internal/history/writer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/log/log.h"

namespace talvoro::history {

Result<std::unique_ptr<Writer>> Writer::Open(WriterOptions options) {
  auto store = Store::Open(options.path);
  if (!store) return talvoro::Fail(std::move(store.error()));
  std::unique_ptr<Writer> w(new Writer(std::move(options), std::move(*store)));
  return w;
}

Writer::Writer(WriterOptions options, std::unique_ptr<Store> store)
    : options_(std::move(options)), store_(std::move(store)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Writer::~Writer() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Writer::Record(Event event) noexcept {
  if (failed_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.queue_limit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The event's strings move in; nothing here allocates but the queue's
    // own block now and then, and a failing allocation is one lost event.
    try {
      queue_.push_back(std::move(event));
    } catch (...) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++recorded_;
    first = queue_.size() == 1;
  }
  // The writer sleeps until the first event of a batch; later ones wait
  // for the batch's window.
  if (first) wake_.notify_one();
}

void Writer::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = recorded_;
  flush_to_ = std::max(flush_to_, target);
  wake_.notify_all();
  written_.wait(lock, [&] { return done_ >= target; });
}

void Writer::Fail(const Error& error) {
  failed_.store(true, std::memory_order_relaxed);
  logging::Print("usage history: " + error.message() + " \u2014 no more history is kept");
}

void Writer::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next_prune = Clock::now();
  std::vector<Event> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!failed_ && Clock::now() >= next_prune) {
      lock.unlock();
      if (auto st = store_->Prune(options_.clock()); !st) Fail(st.error());
      next_prune = Clock::now() + options_.prune_every;
      lock.lock();
    }
    // Sleep until an event comes (or the next prune, or the stop). A failed
    // store is pruned no more, so its prune time would stay in the past:
    // then only an event or the stop wakes the writer.
    const auto queued = [&] { return !queue_.empty(); };
    if (failed_) {
      wake_.wait(lock, stop, queued);
    } else {
      wake_.wait_until(lock, stop, next_prune, queued);
    }
    if (queue_.empty()) {
      if (stop.stop_requested()) return;
      continue;
    }
    // A batch: what comes within the window of its first event, unless a
    // flush or the stop asks for it now.
    const auto until = Clock::now() + options_.batch_window;
    wake_.wait_until(lock, stop, until, [&] {
      return flush_to_ > taken_ || queue_.size() >= options_.queue_limit / 2;
    });
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    taken_ += batch.size();
    lock.unlock();
    if (failed_) {
      dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
    } else if (auto st = store_->Write(batch); !st) {
      dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
      Fail(st.error());
    }
    const std::size_t n = batch.size();
    batch.clear();
    lock.lock();
    done_ += n;
    written_.notify_all();
  }
}

}  // namespace talvoro::history
