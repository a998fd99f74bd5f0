#include <csignal>

#include "internal/platform/console.h"

namespace talvoro::platform {

void InitConsole() {
  // A write to a closed pipe must come back as an error that is ignored, not
  // end a node that may be serving work.
  std::signal(SIGPIPE, SIG_IGN);
}

// Ignoring SIGPIPE changes nothing outside the process.
void RestoreConsole() {}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace talvoro::platform
