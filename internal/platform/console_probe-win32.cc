// A program for the console tests: sets its standard streams up as the node
// does and then ends as the command names, in the console it shares with
// the test that started it.
//
//   console_probe exit STATUS    platform::Exit(STATUS), as after a fatal line
//   console_probe return         returns from main
#include <cstdlib>
#include <string>

#include "internal/platform/console.h"
#include "internal/platform/service.h"

int main(int argc, char** argv) {
  talvoro::platform::InitConsole();
  const std::string how = argc > 1 ? argv[1] : "";
  if (how == "exit" && argc > 2) talvoro::platform::Exit(std::atoi(argv[2]));
  return how == "return" ? 0 : 2;
}
