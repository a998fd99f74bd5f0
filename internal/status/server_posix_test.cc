// The status endpoint at the process's descriptor limit, which only POSIX
// systems have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/status/server_test_fixture.h"

namespace talvoro::status {
namespace {

// Holds the process at its descriptor limit: the soft limit lowered to a
// little above what is open, and every descriptor left taken. Undone at the
// end of the scope.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int probe = ::dup(0);
    if (probe < 0) return;
    ::close(probe);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe) + 32;
    if (low.rlim_cur > saved_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~OutOfDescriptors() {
    for (const int fd : taken_) ::close(fd);
    if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

  bool full() const { return full_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> taken_;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A request that comes while the process has no descriptor left cannot be
// accepted: the server waits between its tries instead of retrying at once
// (which took most of a core for as long as the shortage lasted), and
// answers the request once descriptors are free again.
// The sanitizers' runtime needs descriptors of its own while the process is
// out of them (UndefinedBehaviorSanitizer's vptr check probes memory through
// a pipe, and a report opens its file), so at the limit it reports faults
// that are not there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALVORO_SANITIZED_BUILD 1
#endif
#endif

TEST_F(ServerTest, OutOfDescriptorsTheAcceptWaits) {
#ifdef TALVORO_SANITIZED_BUILD
  GTEST_SKIP() << "the sanitizers' runtime cannot work without free descriptors";
#endif
  // The client's socket is made first: connecting takes no new descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const timeval answer_wait{10, 0};  // the request's answer: at most 10 s
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    OutOfDescriptors shortage;
    if (!shortage.full()) {
      ::close(client);
      GTEST_SKIP() << "the descriptor limit could not be lowered";
    }
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /here HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Every try fails for these 3 s. A server that retries at once uses
    // them all (as much of a core as it is given); one that waits, next to
    // nothing. The bound is a thirtieth of that.
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double used = CpuSeconds() - before;
    EXPECT_LT(used, 0.1) << "the accept loop spun while out of descriptors";
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

}  // namespace
}  // namespace talvoro::status
