/*
 * Checks how argument lists turn into flag values, messages, leftover arguments and the usage
 * listing. A table of argument lists runs through one parameterized body, each against a freshly
 * built set; separate tests cover boolean spellings, long input and random lists. TryParse only
 * reports its outcome and is called directly, while the paths on which Parse ends the process run
 * as death tests. Expected texts are spelled out in full, so rewording a message or changing the
 * listing's layout means changing them here too.
 */
#include "internal/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace talvoro::flags {
namespace {

using Kind = ParseOutcome::Kind;
using Args = std::vector<std::string>;
using namespace std::string_literals;

// A set with one flag of each kind, as the commands build them.
struct TestSet {
  // Must stay the first member: the pointers below are initialized in declaration order by calls
  // on set, and they point into its storage. FlagSet cannot be copied, so neither can a TestSet.
  FlagSet set{"start"};
  std::string* config = set.String("config", "talvoro-node.yaml", "config path");
  bool* verbose = set.Bool("v", false, "verbose");
};

// One row of the table. The defaults of config, verbose and rest match a TestSet before parsing,
// so a row names only what its arguments change. Rows use designated initializers, which must
// follow the order of these fields.
struct ParseCase {
  const char* what;
  Args args;
  Kind kind = Kind::kOk;
  std::string message = {};  // for kError
  std::string config = "talvoro-node.yaml";
  bool verbose = false;
  Args rest = {};
};

// Names the case in test listings by what it checks.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class TryParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(TryParseTest, Outcome) {
  const ParseCase& c = GetParam();
  TestSet t;
  const ParseOutcome got = t.set.TryParse(c.args);
  EXPECT_EQ(got.kind, c.kind) << c.what;
  EXPECT_EQ(got.message, c.message) << c.what;
  // Values and leftovers are compared on success only. After an error or a help request, flags met
  // earlier keep what they were given: {"-config", "a", "-bogus"} leaves config at "a", while its
  // row still carries the default.
  if (c.kind == Kind::kOk) {
    EXPECT_EQ(*t.config, c.config) << c.what;
    EXPECT_EQ(*t.verbose, c.verbose) << c.what;
    EXPECT_EQ(t.set.Args(), c.rest) << c.what;
  }
}

// The first "=" after the dashes splits: "--config==x" gives the name "config" and the value "=x".
// An undefined flag is reported with one dash however it was written, but a syntax error repeats
// the whole argument. An undefined name enters the message byte for byte, whereas a bad boolean
// value is quoted, so the byte ff appears there as the four characters \xff.
INSTANTIATE_TEST_SUITE_P(
    Values, TryParseTest,
    testing::Values(
        ParseCase{.what = "no arguments", .args = {}},
        ParseCase{.what = "two dashes, next argument",
                  .args = {"--config", "a.yaml"}, .config = "a.yaml"},
        ParseCase{.what = "one dash, next argument",
                  .args = {"-config", "a.yaml"}, .config = "a.yaml"},
        ParseCase{.what = "value after =", .args = {"--config=a.yaml"}, .config = "a.yaml"},
        ParseCase{.what = "only the first = splits",
                  .args = {"-config=a=b"}, .config = "a=b"},
        ParseCase{.what = "value that begins with =",
                  .args = {"--config==x"}, .config = "=x"},
        ParseCase{.what = "empty value after =", .args = {"--config="}, .config = ""},
        ParseCase{.what = "next argument taken even if it looks like a flag",
                  .args = {"--config", "-v"}, .config = "-v"},
        ParseCase{.what = "next argument taken even if it is --",
                  .args = {"--config", "--", "x"}, .config = "--", .rest = {"x"}},
        ParseCase{.what = "empty next argument", .args = {"-config", ""}, .config = ""},
        ParseCase{.what = "last value wins",
                  .args = {"--config", "a", "-config=b"}, .config = "b"},
        ParseCase{.what = "boolean alone is true", .args = {"-v"}, .verbose = true},
        ParseCase{.what = "boolean, later =false wins",
                  .args = {"--v", "-v=false"}, .verbose = false},
        ParseCase{.what = "word after a boolean is not its value",
                  .args = {"-v", "false", "-config", "x"},
                  .verbose = true, .rest = {"false", "-config", "x"}},
        ParseCase{.what = "flags end at the first plain word",
                  .args = {"word", "-v", "--config=x"}, .rest = {"word", "-v", "--config=x"}},
        ParseCase{.what = "flags end at a lone dash",
                  .args = {"-v", "-", "-config", "x"}, .verbose = true,
                  .rest = {"-", "-config", "x"}},
        ParseCase{.what = "-- ends the flags and is dropped",
                  .args = {"--", "-v"}, .rest = {"-v"}},
        ParseCase{.what = "only the first -- is dropped",
                  .args = {"-v", "--", "--"}, .verbose = true, .rest = {"--"}},
        ParseCase{.what = "empty argument ends the flags",
                  .args = {"", "-v"}, .rest = {"", "-v"}},
        ParseCase{.what = "undefined, one dash", .args = {"-x"}, .kind = Kind::kError,
                  .message = "flag provided but not defined: -x"},
        ParseCase{.what = "undefined, two dashes and a value", .args = {"--x=1"},
                  .kind = Kind::kError, .message = "flag provided but not defined: -x"},
        ParseCase{.what = "names are case-sensitive", .args = {"-Config", "a"},
                  .kind = Kind::kError, .message = "flag provided but not defined: -Config"},
        ParseCase{.what = "undefined after a good flag", .args = {"-config", "a", "-bogus"},
                  .kind = Kind::kError, .message = "flag provided but not defined: -bogus"},
        ParseCase{.what = "undefined name that is not UTF-8", .args = {"-\xff"},
                  .kind = Kind::kError, .message = "flag provided but not defined: -\xff"},
        ParseCase{.what = "three dashes", .args = {"---x"}, .kind = Kind::kError,
                  .message = "bad flag syntax: ---x"},
        ParseCase{.what = "three dashes alone", .args = {"---"}, .kind = Kind::kError,
                  .message = "bad flag syntax: ---"},
        ParseCase{.what = "one dash then =", .args = {"-=x"}, .kind = Kind::kError,
                  .message = "bad flag syntax: -=x"},
        ParseCase{.what = "two dashes then =", .args = {"--=x"}, .kind = Kind::kError,
                  .message = "bad flag syntax: --=x"},
        ParseCase{.what = "text flag last without value", .args = {"-v", "--config"},
                  .kind = Kind::kError, .message = "flag needs an argument: -config"},
        ParseCase{.what = "bad boolean word", .args = {"-v=yes"}, .kind = Kind::kError,
                  .message = R"(invalid boolean value "yes" for -v: parse error)"},
        ParseCase{.what = "empty boolean value", .args = {"--v="}, .kind = Kind::kError,
                  .message = R"(invalid boolean value "" for -v: parse error)"},
        ParseCase{.what = "boolean value is quoted and escaped", .args = {"-v=\"\xff\n"},
                  .kind = Kind::kError,
                  .message = R"(invalid boolean value "\"\xff\n" for -v: parse error)"},
        ParseCase{.what = "first error wins", .args = {"-x", "-h"}, .kind = Kind::kError,
                  .message = "flag provided but not defined: -x"},
        ParseCase{.what = "-h", .args = {"-h"}, .kind = Kind::kHelp},
        ParseCase{.what = "--help", .args = {"--help"}, .kind = Kind::kHelp},
        ParseCase{.what = "--h", .args = {"--h"}, .kind = Kind::kHelp},
        ParseCase{.what = "-help with a value", .args = {"-help=1"}, .kind = Kind::kHelp},
        ParseCase{.what = "help after good flags", .args = {"-v", "-config", "a", "-h"},
                  .kind = Kind::kHelp},
        ParseCase{.what = "-H is not a help request", .args = {"-H"}, .kind = Kind::kError,
                  .message = "flag provided but not defined: -H"},
        ParseCase{.what = "help after the flags ended is a plain word",
                  .args = {"x", "-h"}, .rest = {"x", "-h"}}));

TEST(TryParseTest, EveryBooleanSpelling) {
  const struct {
    const char* word;
    bool want;
  } cases[] = {{"1", true},     {"t", true},      {"T", true},     {"true", true},
               {"TRUE", true},  {"True", true},   {"0", false},    {"f", false},
               {"F", false},    {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& c : cases) {
    // Each word is tried from both starting values, so a word that parses without being stored
    // fails for one of them.
    for (bool start : {false, true}) {
      FlagSet set("x");
      bool* b = set.Bool("v", start, "");
      ASSERT_EQ(set.TryParse({"-v="s + c.word}).kind, Kind::kOk) << c.word;
      EXPECT_EQ(*b, c.want) << c.word;
    }
  }
  // Matching is exact: mixed case such as "tRUE" and surrounding spaces are refused, and so is a
  // number other than 0 or 1.
  for (const char* bad : {"tRUE", "yes", "on", "2", "-1", " true", "true "}) {
    FlagSet set("x");
    set.Bool("v", false, "");
    EXPECT_EQ(set.TryParse({"--v="s + bad}).kind, Kind::kError) << bad;
  }
}

// A defined flag named h is an ordinary flag, not a help request.
TEST(TryParseTest, DefinedHelpNameIsAnOrdinaryFlag) {
  FlagSet set("x");
  bool* h = set.Bool("h", false, "");
  ASSERT_EQ(set.TryParse({"-h"}).kind, Kind::kOk);
  EXPECT_TRUE(*h);
  // Defined flags are looked up before the test for h and help, so defining h takes away only that
  // spelling; -help is still a request for help.
  EXPECT_EQ(set.TryParse({"-help"}).kind, Kind::kHelp);
}

TEST(TryParseTest, VeryLongArguments) {
  const std::string long_name(200000, 'n');
  const std::string long_value(200000, 'v');
  TestSet t;
  EXPECT_EQ(t.set.TryParse({"--config=" + long_value}).kind, Kind::kOk);
  EXPECT_EQ(*t.config, long_value);
  const ParseOutcome o = t.set.TryParse({"-" + long_name});
  EXPECT_EQ(o.message, "flag provided but not defined: -" + long_name);
}

// Random argument lists built from the pieces that matter to the parser: it
// always returns, and on success what is left is a tail of the input, after
// at most one dropped "--".
TEST(TryParseTest, AnyArgumentListIsHandled) {
  const std::vector<std::string> pieces = {"",  "-",  "--", "---", "=",  "h",  "help",
                                           "v", "config", "x", "\xff", "\xe2\x82", "\n", "1"};
  // The fixed seed and raw mt19937 output, which the C++ standard specifies exactly, give the same
  // lists on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    Args args(rng() % 5);
    for (std::string& a : args) {
      // Joins one to four pieces, since n starts at 0 to 3 and the loop includes 0; "--",
      // "config", "=" and "1" make "--config=1".
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) a += pieces[rng() % pieces.size()];
    }
    TestSet t;
    const ParseOutcome o = t.set.TryParse(args);
    if (o.kind == Kind::kError) {
      EXPECT_FALSE(o.message.empty());
      continue;
    }
    if (o.kind != Kind::kOk) continue;
    const Args& rest = t.set.Args();
    ASSERT_LE(rest.size(), args.size());
    // Number of arguments taken, a dropped "--" included: {"-v", "--", "x"} leaves {"x"}, so from
    // is 2 and args[1] is the "--".
    const size_t from = args.size() - rest.size();
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), args.begin() + static_cast<std::ptrdiff_t>(from)));
    // Behind a dropped "--" the first leftover may look like a flag, as in {"--", "-v"}, so the
    // check below cannot apply. A "--" taken as the value of -config is skipped here as well.
    if (from > 0 && args[from - 1] == "--") continue;  // dropped terminator
    if (!rest.empty()) {
      EXPECT_TRUE(rest[0].size() < 2 || rest[0][0] != '-') << rest[0];
    }
  }
}

// The listing follows the byte order of the names, not the order of definition: "Z" (0x5A) sorts
// before "c" (0x63). Only text flags show a default, and not when it is empty (email) or hidden
// (password). The default is quoted, so the line feed in Zone's appears as \n and does not break
// the line.
TEST(UsageTest, Listing) {
  FlagSet set("register");
  set.Bool("v", false, "verbose output");
  set.String("password", "s3cret", "account password", DefaultInUsage::kHidden);
  set.String("config", "talvoro-node.yaml", "config path");
  set.String("email", "", "account e-mail");
  set.String("Zone", "a \"b\"\n", "upper case sorts before lower case");
  set.Bool("debug", true, "a boolean never shows its default");

  EXPECT_EQ(set.Usage(),
            "Usage of register:\n"
            "  -Zone string\n"
            "    \tupper case sorts before lower case (default \"a \\\"b\\\"\\n\")\n"
            "  -config string\n"
            "    \tconfig path (default \"talvoro-node.yaml\")\n"
            "  -debug\n"
            "    \ta boolean never shows its default\n"
            "  -email string\n"
            "    \taccount e-mail\n"
            "  -password string\n"
            "    \taccount password\n"
            "  -v\n"
            "    \tverbose output\n");
}

TEST(UsageTest, EmptySet) {
  FlagSet set("status");
  EXPECT_EQ(set.Usage(), "Usage of status:\n");
  EXPECT_EQ(set.TryParse({"-config", "x"}).message, "flag provided but not defined: -config");
}

// Listing of a TestSet, shared by the two death tests. It must follow TestSet's name, flags, help
// texts and defaults.
const char kStartListing[] =
    "Usage of start:\n"
    "  -config string\n"
    "    \tconfig path (default \"talvoro-node.yaml\")\n"
    "  -v\n"
    "    \tverbose\n";

// Parse ends the process here, so EXPECT_EXIT runs the block in a child process and checks its
// exit status and standard error. Eq compares the whole captured output, so one extra line would
// fail the test.
TEST(ParseDeathTest, ErrorPrintsMessageAndListingThenExits2) {
  EXPECT_EXIT(
      {
        TestSet t;
        t.set.Parse({"--nope"});
      },
      testing::ExitedWithCode(2),
      testing::Eq(std::string("flag provided but not defined: -nope\n") + kStartListing));
}

// The listing still shows the default although -config has already been set to "a": Usage prints
// the stored default text, not the current value.
TEST(ParseDeathTest, HelpPrintsListingThenExits0) {
  EXPECT_EXIT(
      {
        TestSet t;
        t.set.Parse({"-config", "a", "--help"});
      },
      testing::ExitedWithCode(0), testing::Eq(std::string(kStartListing)));
}

TEST(ParseTest, ReturnsOnSuccess) {
  TestSet t;
  // Parsing ends at "extra", so the -v behind it is left over as a plain argument and verbose
  // stays false.
  t.set.Parse({"-config", "node.yaml", "extra", "-v"});
  EXPECT_EQ(*t.config, "node.yaml");
  EXPECT_FALSE(*t.verbose);
  // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(t.set.Args(), (Args{"extra", "-v"}));
}

}  // namespace
}  // namespace talvoro::flags
