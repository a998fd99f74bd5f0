/*
 * Checks the quoting and the parser together and then apart. The first test builds a line,
 * compares its text and parses it back; the second covers input that must be refused; the third
 * feeds the parser lines written by hand, with no quoting code involved.
 */
#include "internal/platform/win_cmdline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::platform {
namespace {

using Args = std::vector<std::string>;

// Each list is quoted, checked against the expected text where one is given,
// and parsed back to the same list by the C runtime's rules.
TEST(WindowsCommandLineTest, QuotedArgumentsComeBackExactly) {
  struct Case {
    Args args;
    std::string line;  // after the quoted program name; empty: not checked
  };
  const Case cases[] = {
      {{"run", "--rm"}, R"(run --rm)"},
      {{""}, R"("")"},
      {{"", ""}, R"("" "")"},
      {{"a b"}, R"("a b")"},
      {{"a\tb"}, "\"a\tb\""},
      {{"line\nbreak", "v\vtab"}, "\"line\nbreak\" \"v\vtab\""},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"\""}, R"("\"")"},
      {{"\"\""}, R"("\"\"")"},
      {{R"(C:\work\)"}, R"(C:\work\)"},
      {{R"(C:\talvoro work\)"}, R"("C:\talvoro work\\")"},
      {{R"(a\\b)"}, R"(a\\b)"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(\\server\share\job 1\\)"}, R"("\\server\share\job 1\\\\")"},
      {{R"(C:\talvoro-work\job:/job)"}, R"(C:\talvoro-work\job:/job)"},
      {{"job\" --privileged \"x"}, R"("job\" --privileged \"x")"},
      {{"trail\\", "next"}, R"(trail\ next)"},
      {{"trail \\", "next"}, R"("trail \\" next)"},
      {{"—ünïcode ✓", "日本"}, "\"—ünïcode ✓\" 日本"},
      {{"%PATH%", "^&|<>()"}, "%PATH% ^&|<>()"},
      {{"  lead", "trail  "}, R"("  lead" "trail  ")"},
  };
  const std::string program = R"(C:\Program Files\Docker\docker.exe)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto line = BuildWindowsCommandLine(program, c.args);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "\"" + program + "\" " + c.line);
    // The parser returns the program as its first element, without the quotes, so the expected
    // list starts with it.
    Args want{program};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ParseWindowsCommandLine(*line), want);
  }
}

TEST(WindowsCommandLineTest, NothingANoCommandLineCanCarry) {
  EXPECT_EQ(BuildWindowsCommandLine("C:\\x\"y.exe", {}).error().message(),
            "command line: double quote in program path");
  // The length 10 is given because a string made from the bare literal would end at the NUL and
  // hold only C:\x, which is accepted.
  EXPECT_EQ(BuildWindowsCommandLine(std::string("C:\\x\0y.exe", 10), {}).error().message(),
            "command line: NUL byte in program path");
  // The good argument in front shows that arguments after the first are checked too.
  EXPECT_EQ(BuildWindowsCommandLine("C:\\x.exe", {"ok", std::string("a\0b", 3)})
                .error()
                .message(),
            "command line: NUL byte in argument");
  // With no arguments the line ends at the closing quote, without a trailing blank.
  EXPECT_EQ(*BuildWindowsCommandLine("C:\\x.exe", {}), "\"C:\\x.exe\"");
}

// The parser itself against lines as other programs write them, so that a
// parser that agrees with a wrong quoting cannot pass unnoticed.
TEST(WindowsCommandLineTest, ParserFollowsTheRuntimeRules) {
  struct Case {
    std::string line;
    Args argv;
  };
  // In the row with four double quotes, the first opens a quoted part, the next two give one
  // literal quote and the last closes it. The row with two quotes gives an empty argument rather
  // than none. An empty line still yields an empty program name.
  const Case cases[] = {
      {R"(prog a b)", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"(C:\dir\"quoted part"x.exe a)", {R"(C:\dir\quoted partx.exe)", "a"}},
      {"prog \t a\t\tb  ", {"prog", "a", "b"}},
      {R"(prog "a b" c)", {"prog", "a b", "c"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog a\\\\"b c" d)", {"prog", R"(a\\b c)", "d"}},
      {R"(prog a\\b c\)", {"prog", R"(a\\b)", R"(c\)"}},
      {R"(prog "a""b" c)", {"prog", R"(a"b)", "c"}},
      {R"(prog """" x)", {"prog", R"(")", "x"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {R"(prog a"b c"d e)", {"prog", "ab cd", "e"}},
      {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
      {"prog", {"prog"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWindowsCommandLine(c.line), c.argv) << c.line;
  }
}

}  // namespace
}  // namespace talvoro::platform
