#include "internal/httpc/stream_loop.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/poller.h"

namespace talvoro::httpc::detail {
namespace {

using Clock = std::chrono::steady_clock;

// What AfterPieces left to run at the end of the intake in progress on this
// thread; null when no intake is (the loop is not run here, or is between
// intakes).
using AfterList = std::vector<std::pair<const void*, std::function<void()>>>;
thread_local AfterList* t_after = nullptr;

// One exchange handed to the loop; lives on the stack of the caller, which
// waits until done.
struct Job {
  CURL* easy = nullptr;
  const std::function<bool()>* check = nullptr;
  CURLcode result = CURLE_OK;
  bool done = false;  // guarded by Loop::mu_
  bool lead = false;  // its caller is to run the loop; guarded by Loop::mu_
  std::condition_variable finished;
};

// The loop exists only while exchanges do, and has no thread of its own:
// one of the callers, the leader, runs it while the others wait; when the
// leader's own exchange is over it hands the loop to another caller. So an
// exchange costs no thread beyond its caller's, and an idle process holds
// nothing for the loop.
class Loop {
 public:
  // Performs easy on the loop, making one if needed; nullopt when no loop
  // can be made.
  static std::optional<CURLcode> Perform(CURL* easy, const std::function<bool()>& check,
                                         std::stop_token stop) {
    Loop* loop = nullptr;
    Job job;
    job.easy = easy;
    job.check = &check;
    {
      std::lock_guard lock(mu_);
      if (current_ == nullptr) {
        auto fresh = std::unique_ptr<Loop>(new Loop());
        if (!fresh->Init()) return std::nullopt;
        current_ = fresh.release();  // deleted by its last caller
      }
      loop = current_;
      ++loop->callers_;
      loop->incoming_.push_back(&job);
      if (!loop->leading_) {
        loop->leading_ = true;
        job.lead = true;
      }
    }
    loop->Wake();
    {
      // A stop is acted on at once, not at the next periodic check.
      std::optional<std::stop_callback<std::function<void()>>> on_stop;
      if (stop.stop_possible()) {
        on_stop.emplace(stop, std::function<void()>([loop] { loop->Wake(); }));
      }
      std::unique_lock lock(mu_);
      job.finished.wait(lock, [&] { return job.done || job.lead; });
      if (!job.done) {
        lock.unlock();
        loop->Lead(&job);
        lock.lock();
      }
    }
    // The stop callback is gone; the last caller out removes the loop.
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = --loop->callers_ == 0;
      if (last) current_ = nullptr;
    }
    if (last) delete loop;
    return job.result;
  }

  ~Loop() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

 private:
  Loop() = default;

  bool Init() {
    poller_ = platform::Poller::Create();
    multi_ = curl_multi_init();
    if (poller_ == nullptr || multi_ == nullptr) return false;
    ready_.reserve(kMaxEvents);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // Runs the loop on the calling thread until own is done, then hands it to
  // the caller of another exchange, if any.
  void Lead(Job* own) {
    for (;;) {
      Turn();
      std::lock_guard lock(mu_);
      if (!own->done) continue;
      leading_ = false;
      Job* next = nullptr;
      for (Job* j : jobs_) {
        if (!j->done) next = j;
      }
      if (next == nullptr && !incoming_.empty()) next = incoming_.front();
      if (next != nullptr) {
        leading_ = true;
        next->lead = true;
        next->finished.notify_one();
      }
      return;
    }
  }

  void Wake() { poller_->Wake(); }

  // libcurl says which events of a socket it wants, or that it is done with
  // it.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* loop = static_cast<Loop*>(user);
    const auto socket = static_cast<platform::PollSocket>(s);
    if (what == CURL_POLL_REMOVE) {
      loop->poller_->Forget(socket);
      return 0;
    }
    loop->poller_->Watch(socket, ((what & CURL_POLL_IN) != 0 ? platform::kPollIn : 0u) |
                                     ((what & CURL_POLL_OUT) != 0 ? platform::kPollOut : 0u));
    return 0;
  }

  // libcurl's one timer: when it wants to be called for its time-outs.
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* loop = static_cast<Loop*>(user);
    if (timeout_ms < 0) {
      loop->timer_.reset();
    } else {
      loop->timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void Finish(Job* job, CURLcode result) {
    std::lock_guard lock(mu_);
    job->result = result;
    job->done = true;
    job->finished.notify_one();  // under the lock: the job is gone once done is seen
  }

  void End(Job* job, CURLcode result) {
    curl_multi_remove_handle(multi_, job->easy);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    Finish(job, result);
  }

  // One turn of the loop: new exchanges added, one wait, the events and
  // time-outs handed to libcurl, finished exchanges ended.
  void Turn() {
    {
      {
        std::vector<Job*> added;
        {
          std::lock_guard lock(mu_);
          added.swap(incoming_);
        }
        for (Job* job : added) {
          curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
          if (curl_multi_add_handle(multi_, job->easy) != CURLM_OK) {
            Finish(job, CURLE_FAILED_INIT);
          } else {
            jobs_.push_back(job);
          }
        }
      }

      int wait_ms = -1;
      if (timer_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
      if (!jobs_.empty()) {
        const int check_ms = static_cast<int>(kLoopCheckPeriod.count());
        wait_ms = wait_ms < 0 ? check_ms : std::min(wait_ms, check_ms);
      }
      const bool woken = WaitForPieces(wait_ms);
      // Step: the intake. What the callbacks leave for its end runs before
      // any exchange is reported finished, so that its caller's last words
      // follow everything its pieces made.
      AfterList after;
      t_after = &after;
      int running = 0;
      for (const platform::PollEvent& e : ready_) {
        int action = 0;
        if ((e.events & platform::kPollIn) != 0) action |= CURL_CSELECT_IN;
        if ((e.events & platform::kPollOut) != 0) action |= CURL_CSELECT_OUT;
        if ((e.events & platform::kPollError) != 0) action |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, static_cast<curl_socket_t>(e.socket), action, &running);
      }
      if (timer_ && Clock::now() >= *timer_) {
        timer_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      t_after = nullptr;
      for (auto& [key, fn] : after) fn();

      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        char* job = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
        End(reinterpret_cast<Job*>(job), result);
      }

      const Clock::time_point now = Clock::now();
      if (woken || now - last_check_ >= kLoopCheckPeriod) {
        last_check_ = now;
        for (size_t i = 0; i < jobs_.size();) {
          Job* job = jobs_[i];
          if ((*job->check)()) {
            End(job, CURLE_ABORTED_BY_CALLBACK);
          } else {
            ++i;
          }
        }
      }
    }
  }

  // The wait of a turn. A paced stream's piece (one token of a model that
  // writes as it thinks) is tiny, and much of what it costs comes per
  // wake-up and per write: the loop's thread woken for it, then switched
  // out and back on a busy machine when its write wakes the reader. So
  // while pieces come in more often than once per kGatherWindow, the loop
  // stops waking for each: once it has taken everything ready it holds
  // until a window after the last take, then takes whatever has arrived on
  // every socket at once, one wake-up for all of them (and, through
  // AfterPieces, one write of their replies). A piece so waits at most
  // kGatherWindow longer, and new exchanges and stops as long. Once a whole
  // window brings nothing, or pieces come further apart, each wakes the
  // loop again at once, as a single stream's tokens do; the loop is never
  // held while pieces are ready, so a stream that writes faster than it is
  // read is taken in as before.
  bool WaitForPieces(int wait_ms) {
    if (gathering_) {
      bool woken = poller_->Wait(0, ready_, kMaxEvents);
      if (woken || !ready_.empty() || wait_ms == 0) return Took(woken);
      const Clock::time_point now = Clock::now();
      Clock::time_point until = taken_at_ + kGatherWindow;
      if (wait_ms >= 0) until = std::min(until, now + std::chrono::milliseconds(wait_ms));
      if (until > now &&
          !poller_->Hold(std::chrono::ceil<std::chrono::microseconds>(until - now))) {
        gathering_ = false;  // no timer fine enough: wake for every piece
      }
      woken = poller_->Wait(0, ready_, kMaxEvents);
      if (woken || !ready_.empty()) return Took(woken);
      gathering_ = false;  // a whole window brought nothing
    }
    const bool woken = poller_->Wait(wait_ms, ready_, kMaxEvents);
    if (!ready_.empty()) {
      // Pieces come often enough to gather when this one came within a
      // window of the last take.
      gathering_ = Clock::now() - taken_at_ < kGatherWindow;
    }
    return Took(woken);
  }
  bool Took(bool woken) {
    if (!ready_.empty()) taken_at_ = Clock::now();
    return woken;
  }

  // Sockets reported ready per wait at most.
  static constexpr int kMaxEvents = 64;

  static inline std::mutex mu_;
  static inline Loop* current_ = nullptr;  // guarded by mu_
  // The readiness of curl's sockets and the loop's wake-up
  // (internal/platform/poller.h: epoll on Linux, WSAPoll on Windows).
  std::unique_ptr<platform::Poller> poller_;
  CURLM* multi_ = nullptr;
  std::vector<Job*> incoming_;  // guarded by mu_
  int callers_ = 0;             // in Perform; guarded by mu_
  bool leading_ = false;        // a caller runs the loop; guarded by mu_
  // The leader only (handed over under mu_).
  Clock::time_point last_check_ = Clock::now();
  // The loop's thread only.
  std::vector<Job*> jobs_;
  std::vector<platform::PollEvent> ready_;
  std::optional<Clock::time_point> timer_;
  bool gathering_ = false;      // pieces come often: hold between takes
  Clock::time_point taken_at_;  // when the last wait reported pieces
};

}  // namespace

void RunAfterPieces(const void* key, std::function<void()> fn) {
  if (t_after == nullptr) {
    fn();
    return;
  }
  for (const auto& [k, f] : *t_after) {
    if (k == key) return;
  }
  t_after->emplace_back(key, std::move(fn));
}

CURLcode PerformOnLoop(CURL* easy, const std::function<bool()>& check, std::stop_token stop) {
  if (auto done = Loop::Perform(easy, check, std::move(stop))) return *done;
  return curl_easy_perform(easy);
}

}  // namespace talvoro::httpc::detail
