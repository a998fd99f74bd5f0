#include "tests/support/secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace talvoro::testing {
namespace {

// <dir>/<program>.<pid><suffix>, or "" when no directory is named.
std::string RecordPath(const char* suffix) {
  const char* dir = std::getenv(kOutputDirVariable);
  if (dir == nullptr || *dir == '\0') return "";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return std::string(dir) + "/" + program_invocation_short_name + "." +
         std::to_string(::getpid()) + suffix;
}

// One write per call, so that records of several threads stay whole.
void Append(const std::string& path, const std::string& text) {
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

std::string CurrentTest() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (t == nullptr) return "(outside a test)";
  return std::string(t->test_suite_name()) + "." + t->name();
}

}  // namespace

void RecordOutput(std::string_view origin, std::string_view text) {
  const std::string path = RecordPath(".out");
  if (path.empty() || text.empty()) return;
  // The check names the test and origin of a find by the header above it.
  std::string block = "=== " + CurrentTest() + ": " + std::string(origin) + "\n";
  block += text;
  if (block.back() != '\n') block += '\n';
  Append(path, block);
}

void RegisterSecret(std::string_view what, std::string_view value) {
  if (value.size() < 8) {
    ADD_FAILURE() << "secret \"" << what << "\" too short to look for: " << value.size()
                  << " bytes";
    return;
  }
  const std::string path = RecordPath(".secrets");
  if (path.empty()) return;
  // Hexadecimal, so that any byte fits on the line.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line(what);
  line += '\t';
  for (unsigned char c : value) {
    line += kHex[c >> 4];
    line += kHex[c & 15];
  }
  line += '\n';
  Append(path, line);
}

}  // namespace talvoro::testing
