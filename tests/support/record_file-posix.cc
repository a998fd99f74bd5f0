// The output record's files on POSIX systems (record_file.h).
#include "tests/support/record_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "tests/support/secrets.h"

namespace talvoro::testing {

// <dir>/<program>.<pid><suffix>, or "" when no directory is named.
std::string RecordFilePath(const char* suffix) {
  const char* dir = std::getenv(kOutputDirVariable);
  if (dir == nullptr || *dir == '\0') return "";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return std::string(dir) + "/" + program_invocation_short_name + "." +
         std::to_string(::getpid()) + suffix;
}

// One write per call, so that records of several threads stay whole.
void AppendToRecord(const std::string& path, const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot record test output in " << path << ": " << std::strerror(errno);
    return;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot record test output in " << path << ": " << std::strerror(errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace talvoro::testing
