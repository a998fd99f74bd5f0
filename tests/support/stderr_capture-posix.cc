// Records everything a test program writes to standard error (see
// secrets.h): the log lines of the code under test, and the output of
// children that inherit the descriptor.
//
// Before main, standard error is replaced by a pipe into `tee`, which writes
// on to the original standard error (ctest still shows it) and appends to
// <TALVORO_TEST_OUTPUT_DIR>/<program>.<pid>.stderr. tee is a process of its
// own, so it also passes on what is written while this process ends: the
// sanitizers' reports at exit. A line "=== test <name>" goes into the file
// as each test starts, so that the check can name the test of a find.
//
// Linked as an object file into every talvoro_test program.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/secrets.h"

extern char** environ;

namespace talvoro::testing {
namespace {

// Set in the environment once standard error is captured: a death test's
// child is this program again, and gtest reads its standard error itself.
constexpr const char* kCapturedVariable = "TALVORO_TEST_STDERR_CAPTURED";

bool OnlyListsTests() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return cmdline.find("--gtest_list_tests") != std::string::npos;
}

class TestStartMarker : public ::testing::EmptyTestEventListener {
 public:
  explicit TestStartMarker(std::string path) : path_(std::move(path)) {}
  void OnTestStart(const ::testing::TestInfo& t) override {
    const std::string line =
        "=== test " + std::string(t.test_suite_name()) + "." + t.name() + "\n";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string path_;
};

void CaptureStandardError() {
  const char* dir = std::getenv(kOutputDirVariable);
  if (dir == nullptr || *dir == '\0' || std::getenv(kCapturedVariable) != nullptr) return;
  if (OnlyListsTests()) return;  // ctest's discovery run

  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const std::string path = std::string(dir) + "/" + program_invocation_short_name + "." +
                           std::to_string(::getpid()) + ".stderr";
  // Created here, so that the marker listener can open it whenever tee starts.
  const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (created < 0) return;
  ::close(created);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::string tee = "tee", interrupts = "-i", append = "-a", file = path;
  std::vector<char*> argv = {tee.data(), interrupts.data(), append.data(), file.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "tee", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return;
  }
  // The test process never waits for tee: it ends after this process, when
  // the last writer of the pipe has gone.
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  ::setenv(kCapturedVariable, "1", 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestStartMarker(path));
}

[[maybe_unused]] const bool captured = (CaptureStandardError(), true);

}  // namespace
}  // namespace talvoro::testing
