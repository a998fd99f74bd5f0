// Test program for the Windows process tests: writes the arguments it
// received, as the platform's CommandLineArgs reads them (the command line
// split by CommandLineToArgvW, the rules a Windows program's argv follows,
// in UTF-8), to standard output, each one followed by a NUL byte. Written
// through the C runtime's stdout after InitConsole, so that an argument
// with a line feed also shows that the stream is in binary mode.
#include <cstdio>
#include <string>

#include "internal/platform/console.h"

int main(int argc, char** argv) {
  talvoro::platform::InitConsole();
  std::string out;
  for (const auto& a : talvoro::platform::CommandLineArgs(argc, argv)) {
    out += a;
    out += '\0';
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 3;
  return std::fflush(stdout) == 0 ? 0 : 3;
}
