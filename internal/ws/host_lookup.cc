/*
 * Resolves a host name on a detached thread while the caller waits for the result, the time-out or
 * a stop, whichever is first. Both sides share one heap-allocated state, guarded by its mutex.
 */
#include "internal/ws/host_lookup.h"

#include "internal/ws/cancel.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/socket.h"

namespace talvoro::ws {

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;  // _any: its wait also watches a stop token
  bool done = false;
  std::vector<std::string> addresses;
  std::string error;
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  auto found = platform::LookupHost(host);
  std::vector<std::string> addresses;
  std::string error;
  if (found) {
    addresses = std::move(*found);
  } else {
    error = found.error().message();
  }
  {
    // The lookup itself ran without the lock; only the hand-over needs it, with done and the
    // results set together.
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->done = true;
    lookup->addresses = std::move(addresses);
    lookup->error = std::move(error);
  }
  lookup->cv.notify_all();
}

}  // namespace

Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token cancel) {
  const auto cancelled = [&] { return Fail("lookup " + host + ": " + std::string(kCancelledText)); };
  if (cancel.stop_requested()) return cancelled();
  auto lookup = std::make_shared<Lookup>();
  try {
    // Captures copies: the thread may outlive this call, and with it the caller's host string.
    std::thread([lookup, host] { RunLookup(lookup, host); }).detach();
  } catch (const std::system_error& e) {
    return Fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  // A stop wakes this wait at once (the token's own callback notifies cv);
  // the lookup's thread then finishes on its own, as after a time-out.
  if (!lookup->cv.wait_for(lock, cancel, timeout, [&] { return lookup->done; })) {
    // The wait returns the predicate's value, so false means no result yet, and the token tells a
    // stop from a time-out. A finished lookup wins over a late stop.
    if (cancel.stop_requested()) return cancelled();
    return Fail("lookup " + host + ": i/o timeout");
  }
  // An empty error text marks success.
  if (!lookup->error.empty()) return Fail("lookup " + host + ": " + lookup->error);
  return std::move(lookup->addresses);
}

}  // namespace talvoro::ws
