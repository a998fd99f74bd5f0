// Windows command lines: a program on Windows receives one string, not an
// argument vector, and splits it itself, nearly always with the C runtime's
// parser (the one behind main's argv, and CommandLineToArgvW). Starting a
// program with given arguments therefore means quoting them so that this
// parser gives them back exactly. Pure text work, so it is built and tested
// on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::platform {

// One argument after the program name, quoted for the C runtime's parser:
// left as it is when it holds no blank, tab, newline, vertical tab or double
// quote and is not empty; otherwise enclosed in double quotes, each quote
// inside escaped with a backslash and the backslashes before a quote (and
// before the closing quote) doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The whole command line: the program (always enclosed in double quotes,
// which the parser reads without any backslash rule) and each argument
// quoted, separated by single blanks. The error reads "command line: ..."
// for what no command line can carry: a NUL byte anywhere, or a double
// quote in the program's path (no Windows file name has one).
Result<std::string> BuildWindowsCommandLine(std::string_view program,
                                            const std::vector<std::string>& args);

// The C runtime's parser (the rules of the Microsoft C runtime since 2008,
// ucrt included): the program name up to the first blank or tab outside
// double quotes, the quotes dropped; then per argument, 2n backslashes and a
// quote give n backslashes and open or close a quoted part, 2n+1 backslashes
// and a quote give n backslashes and a literal quote, backslashes before
// anything else stand for themselves, and "" inside a quoted part is a
// literal quote. Used to check the quoting; UTF-8 passes through unchanged
// since every character that matters is ASCII.
std::vector<std::string> ParseWindowsCommandLine(std::string_view line);

}  // namespace talvoro::platform
