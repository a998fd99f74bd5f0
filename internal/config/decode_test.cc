/*
 * Feeds YAML text straight to Decode, with no files and none of Load's defaults, and checks either
 * the members of the record or the complete error text. Most tests run a table of small documents
 * that differ in one value, and name the failing row in the message. ErrorOf reduces a call to its
 * message, so that error cases become plain string comparisons. The last group builds very large
 * or very deep inputs and checks that the limits on aliases, nesting and error lines hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/config/config.h"

namespace talvoro::config {
namespace {

// Success gives a marker text, so a case that wrongly decodes shows up as a mismatch instead of
// reading an error that is not there.
std::string ErrorOf(std::string_view yaml) {
  auto cfg = Decode(yaml);
  if (cfg) return "<no error>";
  return cfg.error().message();
}

// One member given one way, and what the record then holds.
TEST(DecodeTest, IntegerMembersTakeYaml11Numbers) {
  struct Case {
    std::string_view value;
    int64_t want;
  };
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A leading zero means base 8
  // where the digits allow it: 010 is 8, while 08 can only be decimal. Null in its three spellings
  // leaves the member at its initial 0. With !!float 3 the text resolves to an integer, the tag
  // makes it a float, and the member turns it back into 3.
  const Case cases[] = {
      {"7", 7},         {"-3", -3},       {"+7", 7},          {"2.9", 2},
      {"-2.9", -2},     {"010", 8},       {"08", 8},          {"0x1F", 31},
      {"0o17", 15},     {"0b101", 5},     {"1_000", 1000},    {"1e3", 1000},
      {".5", 0},        {"~", 0},         {"", 0},            {"null", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"!!int 12", 12}, {"!!float 3", 3},
  };
  for (const auto& c : cases) {
    std::string yaml = "node:\n  limits:\n    maxJobSeconds: " + std::string(c.value) + "\n";
    auto cfg = Decode(yaml);
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Node.Limits.MaxJobSeconds, c.want) << c.value;
  }
}

TEST(DecodeTest, BadValuesAreNamedWithLineTagTextAndType) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  const Case cases[] = {
      {"node:\n  maxConcurrentJobs: two\n",
       "line 2: cannot unmarshal !!str `two` into int64"},
      {"node:\n  maxConcurrentJobs: \"5\"\n", "line 2: cannot unmarshal !!str `5` into int64"},
      {"node:\n  maxConcurrentJobs: true\n", "line 2: cannot unmarshal !!bool `true` into int64"},
      {"node:\n  maxConcurrentJobs: 9223372036854775808\n",
       "line 2: cannot unmarshal !!int `9223372...` into int64"},
      {"node:\n  maxConcurrentJobs: -9223372036854775809\n",
       "line 2: cannot unmarshal !!float `-922337...` into int64"},
      {"node:\n  maxConcurrentJobs: 1e19\n", "line 2: cannot unmarshal !!float `1e19` into int64"},
      {"node:\n  maxConcurrentJobs: .nan\n", "line 2: cannot unmarshal !!float `.nan` into int64"},
      {"node:\n  maxConcurrentJobs: 2001-12-14\n",
       "line 2: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"node:\n  maxConcurrentJobs: [1]\n", "line 2: cannot unmarshal !!seq into int64"},
      {"node:\n  maxConcurrentJobs:\n    a: 1\n", "line 3: cannot unmarshal !!map into int64"},
      {"realtime:\n  enabled: maybe\n", "line 2: cannot unmarshal !!str `maybe` into bool"},
      {"realtime:\n  enabled: 1\n", "line 2: cannot unmarshal !!int `1` into bool"},
      {"realtime:\n  enabled: \"true\"\n", "line 2: cannot unmarshal !!str `true` into bool"},
      {"node:\n  modes: grid\n", "line 2: cannot unmarshal !!str `grid` into []string"},
      {"node:\n  modes: {a: b}\n", "line 2: cannot unmarshal !!map into []string"},
      {"node:\n  modes: [grid, [x]]\n", "line 2: cannot unmarshal !!seq into string"},
      {"node:\n  name: [a]\n", "line 2: cannot unmarshal !!seq into string"},
      {"node: 5\n", "line 1: cannot unmarshal !!int `5` into config.Node"},
      {"node:\n  limits: [1]\n", "line 2: cannot unmarshal !!seq into config.Limits"},
      {"realtime: off\n", "line 1: cannot unmarshal !!str `off` into config.Realtime"},
      {"- a\n", "line 1: cannot unmarshal !!seq into config.Config"},
      {"node:\n  name: a\n  name: b\n",
       "line 3: mapping key \"name\" already defined at line 2"},
      // Quoting does not make a different key.
      {"node:\n  name: a\n  \"name\": b\n",
       "line 3: mapping key \"name\" already defined at line 2"},
      // Texts of 11 characters or more are cut after 7, counted in code
      // points; 10 stay whole.
      {"realtime:\n  enabled: abcdefghij\n",
       "line 2: cannot unmarshal !!str `abcdefghij` into bool"},
      {"realtime:\n  enabled: abcdefghijk\n",
       "line 2: cannot unmarshal !!str `abcdefg...` into bool"},
      {"realtime:\n  enabled: \xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
       "\xC3\xA4\xC3\xA4\xC3\xA4\n",
       "line 2: cannot unmarshal !!str "
       "`\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4...` into bool"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so a second error line would fail the case as well.
    EXPECT_EQ(ErrorOf(c.yaml), "yaml: unmarshal errors:\n  " + std::string(c.want)) << c.yaml;
  }
}

TEST(DecodeTest, AllValueErrorsAreListedInOrder) {
  EXPECT_EQ(ErrorOf("node:\n"
                    "  maxConcurrentJobs: two\n"
                    "  allowGpu: sometimes\n"
                    "  limits:\n"
                    "    maxDiskMb: lots\n"
                    "realtime:\n"
                    "  enabled: yes\n"
                    "  models: x\n"),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `two` into int64\n"
            "  line 3: cannot unmarshal !!str `sometimes` into bool\n"
            "  line 5: cannot unmarshal !!str `lots` into int64\n"
            "  line 8: cannot unmarshal !!str `x` into []string");
}

TEST(DecodeTest, RepeatedKeyDropsItsWholeMapping) {
  // Every pair of equal keys is reported; the mapping with them is not
  // taken, so its own type error does not show, while siblings still count.
  EXPECT_EQ(ErrorOf("node:\n"
                    "  name: a\n"
                    "  extra: 1\n"
                    "  name: b\n"
                    "  maxConcurrentJobs: two\n"
                    "  name: c\n"
                    "realtime:\n"
                    "  enabled: maybe\n"),
            "yaml: unmarshal errors:\n"
            "  line 4: mapping key \"name\" already defined at line 2\n"
            "  line 6: mapping key \"name\" already defined at line 2\n"
            "  line 6: mapping key \"name\" already defined at line 4\n"
            "  line 8: cannot unmarshal !!str `maybe` into bool");
  // Repeats inside ignored keys go unnoticed; a repeated unknown key does not.
  EXPECT_TRUE(Decode("other:\n  a: 1\n  a: 2\nnode:\n  name: x\n"));
  // Keys are checked for repeats before any is matched to a member, so unknown ones count. The
  // value of an unknown key is never visited, which is why repeats inside it pass.
  EXPECT_EQ(ErrorOf("x: 1\nx: 2\n"),
            "yaml: unmarshal errors:\n  line 2: mapping key \"x\" already defined at line 1");
  // Keys are compared after their escapes are resolved. This one holds a real tab, which the
  // message quotes back as \t.
  EXPECT_EQ(ErrorOf("node:\n  \"a\\tb\": 1\n  \"a\\tb\": 2\n"),
            "yaml: unmarshal errors:\n  line 3: mapping key \"a\\tb\" already defined at line 2");
}

TEST(DecodeTest, TextMembersKeepTheScalarAsWritten) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  // A number or boolean word goes into a text member by its spelling, so 2.50 keeps its last zero.
  // Only a plain null leaves the member untouched; the quoted one is text. An unknown tag such as
  // !local is ignored, and !!binary stores decoded bytes, even ones that are not UTF-8, with line
  // breaks inside the Base64 allowed.
  const Case cases[] = {
      {"42", "42"},           {"yes", "yes"},         {"0x1F", "0x1F"},
      {"2.50", "2.50"},       {"~", ""},              {"null", ""},
      {"", ""},               {"\"\"", ""},           {"'null'", "null"},
      {"\"a\\tb\"", "a\tb"},  {"!!str 5", "5"},       {"!local x", "x"},
      {"!!binary /w==", "\xFF"},
      {"!!binary |\n    aGVs\n    bG8=\n", "hello"},
      {"|-\n    two\n    lines", "two\nlines"},
      {"a b  c", "a b  c"},
  };
  for (const auto& c : cases) {
    std::string yaml = "node:\n  name: " + std::string(c.value) + "\n";
    auto cfg = Decode(yaml);
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Node.Name, c.want) << c.value;
  }
}

TEST(DecodeTest, BooleanMembersTakeYaml11Words) {
  struct Case {
    std::string_view value;
    bool want;
  };
  const Case cases[] = {
      {"true", true}, {"True", true}, {"TRUE", true}, {"y", true},   {"Y", true},
      {"yes", true},  {"Yes", true},  {"YES", true},  {"on", true},  {"On", true},
      {"ON", true},   {"false", false}, {"False", false}, {"FALSE", false}, {"n", false},
      {"N", false},   {"no", false},  {"No", false},  {"NO", false}, {"off", false},
      {"Off", false}, {"OFF", false},
  };
  for (const auto& c : cases) {
    std::string yaml = "realtime:\n  enabled: " + std::string(c.value) + "\n";
    auto cfg = Decode(yaml);
    // For the false words this is the check that counts, since false is also the member's initial
    // value; a word that is not known would be an error.
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Realtime.Enabled, c.want) << c.value;
  }
  auto nothing = Decode("realtime:\n  enabled: ~\n");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->Realtime.Enabled);
}

TEST(DecodeTest, ListsInEitherStyle) {
  struct Case {
    std::string_view yaml;
    TextList want;
  };
  // An unset list and an empty one are different results: null or a missing key gives nullopt, []
  // gives a vector without items. Within a list a null item is dropped but an empty string stays,
  // so the four items of [a, ~, '', b] become three.
  const Case cases[] = {
      {"node:\n  modes: [grid, realtime]\n", std::vector<std::string>{"grid", "realtime"}},
      {"node:\n  modes:\n    - grid\n    - 5\n", std::vector<std::string>{"grid", "5"}},
      {"node:\n  modes:\n  - grid\n", std::vector<std::string>{"grid"}},
      {"node:\n  modes: []\n", std::vector<std::string>{}},
      {"node:\n  modes: [a, ~, '', b]\n", std::vector<std::string>{"a", "", "b"}},
      {"node:\n  modes: ~\n", std::nullopt},
      {"node:\n  modes:\n", std::nullopt},
      {"node:\n  name: x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Node.Modes, c.want) << c.yaml;
  }
}

TEST(DecodeTest, WhatTheReaderIgnores) {
  auto cfg = Decode(
      "# comment\n"
      "extra: {deep: [1, 2, {x: y}]}\n"
      "node:\n"
      "  nodeid: lower-case key\n"
      "  NodeId: upper-case key\n"
      "  unknown:\n"
      "    - a\n"
      "  name: kept\n"
      "realtime:\n"
      "  apikey: nope\n"
      "---\n"
      "node:\n"
      "  name: second document\n");
  // Keys must match in case too, so nodeid and NodeId are unknown keys and NodeID stays empty.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Node.Name, "kept");
  EXPECT_EQ(cfg->Node.NodeID, "");
  EXPECT_EQ(cfg->Realtime.APIKey, "");

  // A later document is not even parsed.
  auto first_only = Decode("node:\n  name: a\n---\n{ [\n");
  ASSERT_TRUE(first_only) << first_only.error().message();
  EXPECT_EQ(first_only->Node.Name, "a");

  // These inputs have either no root node or a null one, and both leave the record as constructed.
  // Load's defaults do not appear, because Decode does not apply them.
  for (std::string_view empty : {"", "\n", "# only a comment\n", "---\n", "~\n", "---\n...\n"}) {
    auto zero = Decode(empty);
    ASSERT_TRUE(zero) << empty << ": " << zero.error().message();
    EXPECT_EQ(*zero, Config{}) << empty;
  }
}

TEST(DecodeTest, SyntaxErrorsStopAtOnceWithTheirLine) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  const Case cases[] = {
      {"node:\n  name: [a, b\n  apiUrl: x\n",
       "yaml: line 2: did not find expected ',' or ']'"},
      {"node:\n\tname: x\n", "yaml: line 2: found character that cannot start any token"},
      {"node:\n  name: a: b\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"node:\n  name: \"open\n", "yaml: line 2: found unexpected end of stream"},
      {"node:\n  name: \xFF\n", "yaml: invalid leading UTF-8 octet"},
      {"node:\n  name: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
      {"node:\n  name: !!binary '*'\n", "yaml: !!binary value contains invalid base64 data"},
      {"node:\n  name: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.yaml), c.want) << c.yaml;
  }
  // Type errors met before the syntax error are not reported.
  EXPECT_EQ(ErrorOf("node:\n  maxConcurrentJobs: two\n  name: a: b\n"),
            "yaml: line 3: mapping values are not allowed in this context");
}

// An alias is read as the node it points to, in the type wanted at the place of use. The mapping
// that contains itself is read once as the node record and once as its limits; the walk then ends,
// because it enters only keys the current record knows.
TEST(DecodeTest, AliasesResolveWithoutExpanding) {
  auto cfg = Decode(
      "defaults:\n"
      "  url: &url http://127.0.0.1:8080\n"
      "  modes: &modes [grid, realtime]\n"
      "node:\n"
      "  apiUrl: *url\n"
      "  modes: *modes\n"
      "  allowedJobTypes: [*url, *url]\n"
      "realtime:\n"
      "  baseUrl: *url\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Node.APIURL, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg->Realtime.BaseURL, "http://127.0.0.1:8080");
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(cfg->Node.Modes, (std::vector<std::string>{"grid", "realtime"}));
  EXPECT_EQ(cfg->Node.AllowedJobTypes, (std::vector<std::string>{cfg->Node.APIURL,
                                                                 cfg->Node.APIURL}));
  // An alias to a node of the wrong kind is reported at that node.
  EXPECT_EQ(ErrorOf("x: &m [a]\nnode:\n  name: *m\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string");
  // A node that contains an alias to itself is harmless.
  EXPECT_TRUE(Decode("node: &n\n  limits: *n\n  name: x\n"));
}

// Files built to exhaust memory, time or the stack must come back quickly.
class HostileInputTest : public ::testing::Test {
 protected:
  static std::string Repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  }
};

// Fully expanded, a29 would hold 9^30 texts. The decoder opens only its nine items, finds a list
// in each and reports it without going deeper. Each error line begins with a line break and the
// heading has none, hence nine breaks.
TEST_F(HostileInputTest, BillionLaughsDoesNotExpand) {
  std::string yaml = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 30; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            Repeat(prev + ", ", 8) + prev + "]\n";
  }
  yaml += "node:\n  modes: *a29\n  allowedJobTypes: *a0\n";
  auto err = ErrorOf(yaml);
  // Each item of a29 is a list where a text belongs: nine error lines.
  EXPECT_EQ(err.rfind("yaml: unmarshal errors:", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 9);

  // Copies of one long text add up to far more than the file holds.
  std::string copies = "s: &s " + std::string(4096, 'x') + "\nnode:\n  modes: [" +
                       Repeat("*s, ", 5000) + "*s]\n";
  // Each use of the alias is charged its 4096 bytes of text plus one. The allowance is 2^20 plus
  // the document's own text, so it runs out after about 260 of the 5001 uses.
  EXPECT_EQ(ErrorOf(copies), "yaml: document contains excessive aliasing");
  // A mapping walked again for every alias counts too.
  std::string big = "m: &m {";
  // Before reporting a mapping where a text belongs, the decoder checks its keys for repeats,
  // which walks all 20000. Done for every alias, that would be 400 million steps, so the children
  // of the target are charged as well.
  for (int i = 0; i < 20000; ++i) big += "k" + std::to_string(i) + ": v, ";
  big += "}\nnode:\n  modes: [" + Repeat("*m, ", 20000) + "*m]\n";
  EXPECT_EQ(ErrorOf(big), "yaml: document contains excessive aliasing");
}

TEST_F(HostileInputTest, DeepNestingIsBounded) {
  // The deepest nesting allowed is read and skipped without recursion.
  constexpr size_t kDepth = 10000;
  // The root mapping is itself one level, so 9999 brackets inside it reach exactly 10000. Under
  // node there are two mappings around the list, which is why that case below uses two brackets
  // fewer.
  auto flow = Decode("ignored: " + Repeat("[", kDepth - 1) + Repeat("]", kDepth - 1) +
                     "\nnode:\n  name: x\n");
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->Node.Name, "x");

  // Each line is indented one space more than the last, giving 3000 nested block mappings and
  // about 4.5 MB of text.
  std::string block;
  for (size_t i = 0; i < 3000; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_TRUE(Decode(block));

  // The same depth where a list is expected is one error, not a crash.
  EXPECT_EQ(ErrorOf("node:\n  modes: " + Repeat("[", kDepth - 2) + Repeat("]", kDepth - 2) + "\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");

  // One level more, or far more, stops the reading.
  EXPECT_EQ(ErrorOf("a: " + Repeat("[", kDepth) + Repeat("]", kDepth) + "\n"),
            "yaml: line 1: exceeded max depth of 10000");
  // The brackets are never closed, so getting the depth message shows that reading stops at the
  // limit and not at the end of the input.
  EXPECT_EQ(ErrorOf(Repeat("[", 5000000)), "yaml: line 1: exceeded max depth of 10000");
}

TEST_F(HostileInputTest, ManyRepeatedKeysGiveABoundedError) {
  // 20000 equal keys form almost 200 million pairs, but the list stops at 1000 lines. At roughly
  // 58 bytes each that is some 58000 bytes, well below the bound checked here.
  auto err = ErrorOf("node:\n" + Repeat("  name: x\n", 20000));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(err.rfind("yaml: unmarshal errors:\n  line 3: mapping key \"name\" already defined"
                      " at line 2\n",
                      0),
            0u);
  EXPECT_LT(err.size(), 100000u);
}

}  // namespace
}  // namespace talvoro::config
