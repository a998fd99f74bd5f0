/*
 * Turns an argument list into the one string a Windows process receives, and splits such a string
 * again. Building refuses what cannot be carried, writes the program in plain quotes, then has
 * each argument quoted in turn; parsing applies the reverse rules. The two directions must change
 * together, because quoted text has to parse back to exactly the same list.
 */
#include "internal/platform/win_cmdline.h"

#include <cstddef>

namespace talvoro::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  // Each round takes one run of backslashes and the character after it, since that character
  // decides how the run is written. For a\"b the run of one before the quote becomes 1 * 2 + 1 = 3
  // backslashes, then the quote. The end is tested only after counting, or trailing backslashes
  // would be lost.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // The closing quote follows: every backslash before it is doubled so
      // that none escapes it.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

Result<std::string> BuildWindowsCommandLine(std::string_view program,
                                            const std::vector<std::string>& args) {
  if (program.find('"') != std::string_view::npos) {
    return Fail("command line: double quote in program path");
  }
  if (program.find('\0') != std::string_view::npos) {
    return Fail("command line: NUL byte in program path");
  }
  std::string line;
  line += '"';
  line += program;
  line += '"';
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return Fail("command line: NUL byte in argument");
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

std::vector<std::string> ParseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };

  // The program name: quotes toggle, backslashes are plain characters.
  {
    std::string name;
    bool in_quotes = false;
    while (p < line.size() && (in_quotes || !IsBlank(line[p]))) {
      if (line[p] == '"') {
        in_quotes = !in_quotes;
      } else {
        name += line[p];
      }
      ++p;
    }
    // Pushed even when empty, so the result has at least one element.
    argv.push_back(std::move(name));
  }

  for (;;) {
    while (p < line.size() && IsBlank(line[p])) ++p;
    if (p >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (at(p) == '\\') {
        ++p;
        ++backslashes;
      }
      bool copy = true;
      if (p < line.size() && line[p] == '"') {
        // After an even run the quote is active; after an odd one copy stays true and the quote is
        // appended below as text. Three backslashes and a quote thus give 3 / 2 = 1 backslash and
        // a literal quote.
        if (backslashes % 2 == 0) {
          if (in_quotes && at(p + 1) == '"') {
            ++p;  // "" inside quotes: one literal quote
          } else {
            copy = false;
            in_quotes = !in_quotes;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      if (p >= line.size() || (!in_quotes && IsBlank(line[p]))) break;
      if (copy) arg += line[p];
      ++p;
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

}  // namespace talvoro::platform
