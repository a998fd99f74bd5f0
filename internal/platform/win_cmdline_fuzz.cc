// libFuzzer target for the Windows command-line quoting. The input is an
// argument list, the arguments separated by NUL bytes; the first is the
// program's path, left out when it holds a double quote (no Windows path
// does).
//
// Checked for every list: the command line built from it parses back, by
// the C runtime's rules, to exactly the program and the arguments; an
// argument that needed no quoting went through unchanged; the line holds no
// NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/win_cmdline.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find('\0', start);
    parts.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string program = parts.front();
  if (program.find('"') != std::string::npos) program = "C:\\prog.exe";
  const std::vector<std::string> args(parts.begin() + 1, parts.end());

  const auto line = talvoro::platform::BuildWindowsCommandLine(program, args);
  Check(line.has_value(), "a list without NUL bytes is quoted");
  Check(line->find('\0') == std::string::npos, "no NUL byte in the line");
  std::vector<std::string> want{program};
  want.insert(want.end(), args.begin(), args.end());
  Check(talvoro::platform::ParseWindowsCommandLine(*line) == want, "parse(quote(args)) == args");
  for (const auto& a : args) {
    const std::string quoted = talvoro::platform::QuoteWindowsArg(a);
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      Check(quoted == a, "a plain argument goes unchanged");
    }
  }
  return 0;
}
