/*
 * Copies arguments and environment values byte for byte into owned strings, keeping an unset
 * variable distinct from an empty one.
 */
#include <cstdlib>

#include "tests/support/fake_docker_os.h"

namespace talvoro::testing {

std::vector<std::string> FakeDockerStart(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> FakeDockerEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace talvoro::testing
