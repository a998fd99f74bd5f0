// The service manager's end of NOTIFY_SOCKET, for tests of the built node
// under a manager: a datagram socket that keeps every notice it receives,
// with the time it was read.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace talvoro::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Notice {
    std::string text;
    Clock::time_point read_at;
  };

  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Every notice that arrived so far, in order.
  const std::vector<Notice>& Notices() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
      got_.push_back({std::string(buf, static_cast<size_t>(n)), Clock::now()});
    }
    return got_;
  }

  // The texts of Notices().
  std::vector<std::string> Received() {
    std::vector<std::string> texts;
    for (const auto& n : Notices()) texts.push_back(n.text);
    return texts;
  }

  // Waits until a notice that contains text has arrived.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return Eventually(
        [&] {
          for (const auto& n : Notices()) {
            if (n.text.find(text) != std::string::npos) return true;
          }
          return false;
        },
        timeout);
  }

  // When the newest notice that contains text was read; the clock's epoch
  // when none has come.
  Clock::time_point LastOf(const std::string& text) {
    Clock::time_point last{};
    for (const auto& n : Notices()) {
      if (n.text.find(text) != std::string::npos) last = n.read_at;
    }
    return last;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<Notice> got_;
};

}  // namespace talvoro::testing
