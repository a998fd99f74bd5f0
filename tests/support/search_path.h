// Search paths for the programs under test and for the test process itself.
//
// A program under test never sees the machine's PATH: a machine that has a
// docker client (or an nvidia-smi) would otherwise change what the node
// reports and runs. It gets the directories its test names, then a directory
// of the test process's own that holds nothing. Both systems: the list
// separator is the system's (':' or ';').
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace talvoro::testing {

// ':' on POSIX systems, ';' on Windows (whose paths separate with '\').
inline constexpr char kSearchPathSeparator =
    std::filesystem::path::preferred_separator == '/' ? ':' : ';';

// The build's fake docker (tests/support/fake_docker.cc), alone in its
// directory: TALVORO_TEST_BIN_DIR/tests/fake-docker, made absolute.
inline std::filesystem::path FakeDockerDir() {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  return std::filesystem::absolute(std::filesystem::path(bin != nullptr ? bin : ".") / "tests" /
                                   "fake-docker");
}

// A directory of this test process's own that holds nothing; removed when
// the process ends.
inline const std::filesystem::path& EmptySearchDir() {
  static const TempDir dir;
  return dir.path();
}

// dirs in this order, then EmptySearchDir(): the whole search path of a
// program under test. ChildEnvironment (program.h) gives TestSearchPath()
// to every program whose test sets no PATH.
inline std::string TestSearchPath(const std::vector<std::filesystem::path>& dirs = {}) {
  std::string path;
  for (const std::filesystem::path& d : dirs) path += d.string() + kSearchPathSeparator;
  return path + EmptySearchDir().string();
}

// The fake docker first and nothing of the machine's.
inline std::string FakeDockerSearchPath() { return TestSearchPath({FakeDockerDir()}); }

// dirs in front of this process's own PATH: for what runs the machine's
// tools on purpose (a test's shell scripts, the real container engine's
// client), never for a program whose capabilities a test checks.
inline std::string MachineSearchPath(const std::vector<std::filesystem::path>& dirs = {}) {
  std::string path;
  for (const std::filesystem::path& d : dirs) path += d.string() + kSearchPathSeparator;
  const char* own = std::getenv("PATH");
  return path + (own != nullptr && *own != '\0' ? own : "/usr/bin:/bin");
}

}  // namespace talvoro::testing
