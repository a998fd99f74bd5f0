// What the fake docker asks of the system: its arguments and environment as
// UTF-8, and standard streams that pass its bytes as they are.
// fake_docker_os-posix.cc and fake_docker_os-win32.cc implement it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvoro::testing {

// Sets the standard streams up and returns the arguments, the program's name
// first. On Windows the streams are put in binary mode (a "\n" stays a line
// feed, as a real engine's client writes it) and the arguments are read from
// the UTF-16 command line.
std::vector<std::string> FakeDockerStart(int argc, char** argv);

// An environment variable's value; nullopt when it is not set.
std::optional<std::string> FakeDockerEnv(const char* name);

}  // namespace talvoro::testing
