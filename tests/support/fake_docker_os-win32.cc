/*
 * Hands argument and environment lookups to the platform layer, after setting the console up
 * before the arguments are read.
 */
#include "internal/platform/console.h"
#include "internal/platform/platform.h"
#include "tests/support/fake_docker_os.h"

namespace talvoro::testing {

std::vector<std::string> FakeDockerStart(int argc, char** argv) {
  platform::InitConsole();
  return platform::CommandLineArgs(argc, argv);
}

std::optional<std::string> FakeDockerEnv(const char* name) { return platform::GetEnv(name); }

}  // namespace talvoro::testing
