#include "internal/ws/host_lookup.h"

#include "internal/ws/cancel.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<std::string> addresses;
  std::string error;
  if (rc != 0) {
    error = gai_strerror(rc);
  } else {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      char buf[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
          0) {
        addresses.emplace_back(buf);
      }
    }
    freeaddrinfo(list);
    if (addresses.empty()) error = "no address";
  }
  {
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
    std::thread([lookup, host] { RunLookup(lookup, host); }).detach();
  } catch (const std::system_error& e) {
    return Fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  // A stop wakes this wait at once (the token's own callback notifies cv);
  // the lookup's thread then finishes on its own, as after a time-out.
  if (!lookup->cv.wait_for(lock, cancel, timeout, [&] { return lookup->done; })) {
    if (cancel.stop_requested()) return cancelled();
    return Fail("lookup " + host + ": i/o timeout");
  }
  if (!lookup->error.empty()) return Fail("lookup " + host + ": " + lookup->error);
  return std::move(lookup->addresses);
}

}  // namespace talvoro::ws
