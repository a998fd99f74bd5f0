/*
 * These tests pin the exact bytes Encode writes and check that Decode restores the same record
 * from them. Full layouts are compared first, then the style chosen for single texts through
 * node.name, then the same styles inside a list. The last test sends awkward texts through Encode
 * and Decode in several members at once. RegisteredRecord supplies the ordinary record that the
 * layout and round trip tests start from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/config/config.h"
#include "internal/format/format.h"

namespace talvoro::config {
namespace {

// The record register builds without --realtime.
Config RegisteredRecord() {
  Config cfg;
  cfg.Node.Name = "my-node";
  // The colons in this value and in BaseURL are followed by a slash or a digit and none ends the
  // text, so both stay plain.
  cfg.Node.APIURL = "http://localhost:8080";
  cfg.Node.NodeID = "6f1c2d3e-aaaa-4bbb-8ccc-123456789abc";
  cfg.Node.NodeKey = "nk_3d9f2a71";
  cfg.Node.Modes = std::vector<std::string>{"grid"};
  // A list that is set but empty, like Models below, is written as [] on the key's line.
  cfg.Node.AllowedJobTypes = std::vector<std::string>{};
  cfg.Realtime.Provider = "openai_compatible";
  cfg.Realtime.BaseURL = "http://localhost:11434/v1";
  cfg.Realtime.APIKey = "home-test";
  cfg.Realtime.Models = std::vector<std::string>{};
  return cfg;
}

// Comparing the whole output fixes the order of the keys and the indentation of four spaces per
// level. It also shows that members left unset still appear, with WorkingDir as "" because a bare
// key would not read as text.
TEST(EncodeTest, RegisteredRecordGivesTheFixedLayout) {
  EXPECT_EQ(Encode(RegisteredRecord()),
            "node:\n"
            "    name: my-node\n"
            "    apiUrl: http://localhost:8080\n"
            "    nodeId: 6f1c2d3e-aaaa-4bbb-8ccc-123456789abc\n"
            "    nodeKey: nk_3d9f2a71\n"
            "    modes:\n"
            "        - grid\n"
            "    maxConcurrentJobs: 0\n"
            "    allowGpu: false\n"
            "    allowedJobTypes: []\n"
            "    workingDir: \"\"\n"
            "    limits:\n"
            "        maxCpuPercent: 0\n"
            "        maxGpuPercent: 0\n"
            "        maxGpuTempC: 0\n"
            "        maxPowerWatts: 0\n"
            "        maxJobSeconds: 0\n"
            "        maxDiskMb: 0\n"
            "realtime:\n"
            "    enabled: false\n"
            "    provider: openai_compatible\n"
            "    baseUrl: http://localhost:11434/v1\n"
            "    apiKey: home-test\n"
            "    models: []\n");
}

TEST(EncodeTest, EveryMemberIsWrittenWhateverItsValue) {
  Config cfg;
  // A negative number is written as it stands; Encode does no range checks.
  cfg.Node.MaxConcurrentJobs = -5;
  cfg.Node.AllowGpu = true;
  cfg.Node.Limits.MaxDiskMb = INT64_MIN;
  cfg.Realtime.Enabled = true;
  cfg.Realtime.Models = std::vector<std::string>{"a", "b"};
  std::string out = Encode(cfg);
  // One line for each of the 2 records, 10 node members, 6 limits and 5 realtime members makes 23,
  // and the two items of Models add 2.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 25);
  // The line feed and spaces at the start of the pattern tie the match to a whole line at the
  // right depth.
  EXPECT_NE(out.find("\n    maxConcurrentJobs: -5\n    allowGpu: true\n"), std::string::npos);
  EXPECT_NE(out.find("\n        maxDiskMb: -9223372036854775808\n"), std::string::npos);
  EXPECT_NE(out.find("\n    enabled: true\n"), std::string::npos);
  // Models is the last field of the last record, so its items must end the output, with a single
  // line feed after them.
  EXPECT_TRUE(out.ends_with("    models:\n        - a\n        - b\n")) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

// The line written for node.name, which stands for every text member.
std::string NameLines(const std::string& name) {
  Config cfg;
  cfg.Node.Name = name;
  std::string out = Encode(cfg);
  // apiUrl follows name in the schema, so the text between the two keys is the whole value,
  // including the lines of a literal block and the final line feed.
  size_t begin = out.find("    name:");
  size_t end = out.find("    apiUrl:");
  return out.substr(begin, end - begin);
}

TEST(EncodeTest, TextStyles) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The numbered groups follow the order of the checks in ChooseStyle, and the first check that
  // applies wins. The text "q" followed by a tab starts with a quote, which alone would give
  // single quotes, but the tab is found earlier and forces double quotes. A new case belongs in
  // the group of the check that decides it.
  const Case cases[] = {
      // 1: not UTF-8.
      {"\xFF\xFE", "    name: !!binary //4=\n"},
      // 2: line feeds, with the chomping and indentation indicators needed.
      {"a\nb", "    name: |-\n        a\n        b\n"},
      {"a\nb\n", "    name: |\n        a\n        b\n"},
      {"a\n\n", "    name: |+\n        a\n\n"},
      {"\n", "    name: |4+\n\n"},
      {"a\n\nb", "    name: |-\n        a\n\n        b\n"},
      {" a\nb", "    name: |4-\n         a\n        b\n"},
      {"\na", "    name: |4-\n\n        a\n"},
      {"a\n b", "    name: |-\n        a\n         b\n"},
      {"caf\xC3\xA9\n#x", "    name: |-\n        caf\xC3\xA9\n        #x\n"},
      {"a \nb", "    name: \"a \\nb\"\n"},
      {"a\nb ", "    name: \"a\\nb \"\n"},
      {"a\tb\nc", "    name: \"a\\tb\\nc\"\n"},
      {"a\r\nb", "    name: \"a\\r\\nb\"\n"},
      // 3: would read as something else.
      {"", "    name: \"\"\n"},
      {"~", "    name: \"~\"\n"},
      {"Null", "    name: \"Null\"\n"},
      {"true", "    name: \"true\"\n"},
      {"no", "    name: \"no\"\n"},
      {"Y", "    name: \"Y\"\n"},
      {"off", "    name: \"off\"\n"},
      {"12345", "    name: \"12345\"\n"},
      {"-1.5e3", "    name: \"-1.5e3\"\n"},
      {"0x1F", "    name: \"0x1F\"\n"},
      {"0o17", "    name: \"0o17\"\n"},
      {"0b101", "    name: \"0b101\"\n"},
      {"1_000", "    name: \"1_000\"\n"},
      {".inf", "    name: \".inf\"\n"},
      {".NaN", "    name: \".NaN\"\n"},
      {"1:30", "    name: \"1:30\"\n"},
      {"2001-12-14", "    name: \"2001-12-14\"\n"},
      {"2001-12-14T21:59:43.10-05:00", "    name: \"2001-12-14T21:59:43.10-05:00\"\n"},
      {"<<", "    name: \"<<\"\n"},
      {"=", "    name: \"=\"\n"},
      // 4: tabs and characters that cannot be printed.
      {"a\tb", "    name: \"a\\tb\"\n"},
      {std::string("nul\0", 4), "    name: \"nul\\0\"\n"},
      {"\x1B[0m", "    name: \"\\e[0m\"\n"},
      {"\x7F", "    name: \"\\x7F\"\n"},
      {"a\xC2\xA0" "b", "    name: \"a\\_b\"\n"},
      {"\xC2\x85", "    name: \"\\N\"\n"},
      {"a\xE2\x80\xA8" "b", "    name: \"a\\Lb\"\n"},
      {"\xEF\xBB\xBFx", "    name: \"\\uFEFFx\"\n"},
      {"\xF3\xA0\x80\x81", "    name: \"\\U000E0001\"\n"},
      {"\"q\"\t", "    name: \"\\\"q\\\"\\t\"\n"},
      // 5: YAML syntax forbids the plain form.
      {" lead", "    name: ' lead'\n"},
      {"trail ", "    name: 'trail '\n"},
      {"#x", "    name: '#x'\n"},
      {"!x", "    name: '!x'\n"},
      {"%x", "    name: '%x'\n"},
      {"&x", "    name: '&x'\n"},
      {"*x", "    name: '*x'\n"},
      {",x", "    name: ',x'\n"},
      {">x", "    name: '>x'\n"},
      {"@x", "    name: '@x'\n"},
      {"[x", "    name: '[x'\n"},
      {"}x", "    name: '}x'\n"},
      {"|x", "    name: '|x'\n"},
      {"`x", "    name: '`x'\n"},
      {"'", "    name: ''''\n"},
      {"\"", "    name: '\"'\n"},
      {"it's 'q'", "    name: it's 'q'\n"},
      {"'q'", "    name: '''q'''\n"},
      {"-", "    name: '-'\n"},
      {"- x", "    name: '- x'\n"},
      {"? x", "    name: '? x'\n"},
      {":", "    name: ':'\n"},
      {"---x", "    name: '---x'\n"},
      {"...", "    name: '...'\n"},
      {"a: b", "    name: 'a: b'\n"},
      {"a:", "    name: 'a:'\n"},
      {"a #b", "    name: 'a #b'\n"},
      // 6: plain.
      {"my-node", "    name: my-node\n"},
      {"a:b", "    name: a:b\n"},
      {"a#b", "    name: a#b\n"},
      {"-x", "    name: -x\n"},
      {"?x", "    name: ?x\n"},
      {"a, b [c] {d}", "    name: a, b [c] {d}\n"},
      {"1.2.3", "    name: 1.2.3\n"},
      {"yess", "    name: yess\n"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "    name: caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
      {std::string(300, 'x'), "    name: " + std::string(300, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the quoted input tells which case failed.
    EXPECT_EQ(NameLines(c.text), c.want) << format::Quote(c.text);
  }
}

// Items of a list under node sit at 8 spaces and the lines of a literal block at 12, one level
// deeper than the dash. The pattern runs on to maxConcurrentJobs to show that the block before the
// binary item and the list itself end without a stray line.
TEST(EncodeTest, ListItemsUseTheSameStyles) {
  Config cfg;
  cfg.Node.Modes = std::vector<std::string>{"grid", "", "no", " x", "a\nb", "\xFF"};
  std::string out = Encode(cfg);
  EXPECT_NE(out.find("    modes:\n"
                     "        - grid\n"
                     "        - \"\"\n"
                     "        - \"no\"\n"
                     "        - ' x'\n"
                     "        - |-\n"
                     "            a\n"
                     "            b\n"
                     "        - !!binary /w==\n"
                     "    maxConcurrentJobs: 0\n"),
            std::string::npos)
      << out;
}

// Lists that were never made are written as empty ones.
Config WithEmptyLists(Config cfg) {
  // An unset list and an empty one look the same in the file, so the difference cannot survive a
  // round trip. cfg is a copy, so the caller's record is left as it was.
  for (TextList* list : {&cfg.Node.Modes, &cfg.Node.AllowedJobTypes, &cfg.Realtime.Models}) {
    if (!*list) *list = std::vector<std::string>{};
  }
  return cfg;
}

// Here the written form does not matter, only that Decode gives back the same bytes. The texts mix
// cases for each style, among them invalid UTF-8, a lone NUL and texts made of nothing but line
// feeds.
TEST(EncodeTest, OddTextsReadBackUnchanged) {
  const std::string texts[] = {
      " lead", "trail ", "12345", "no", "1:30", "2001-12-14", "a\nb", "a\nb\n", "a\n\n\n",
      "\n\n", "\n a", "  \n", "a \n", "tab\there", "\xFF\xFEinvalid", "\xC3", "#x", "a: b",
      "- x", "'", "\"", "\\", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xC2\x85", std::string("\0", 1), "\r", "a\r\nb\r\n", "---", "...\n", "~", "<<", "=",
      ".5", "0b-1", "|", ">", "a\n  b\n    c", " \xC3\xA9\n", "x\n\xEF\xBB\xBF",
      "\xE3\x80\x80", "%TAG", "!!binary", "*a", "&a", "?", "-", ":",
  };
  for (const auto& t : texts) {
    Config cfg = RegisteredRecord();
    cfg.Node.Name = t;
    // Doubling a text puts its last character next to its first: "a\nb\n" becomes "a\nba\nb\n",
    // with a line feed in the middle as well as at the end.
    cfg.Node.NodeKey = t + t;
    // The first copy is followed by another item and the last by the next key, so a block that
    // keeps its final line feeds must end correctly before both.
    cfg.Node.Modes = std::vector<std::string>{t, "grid", t};
    // The leading x takes the odd character away from the front: "#x" needs quotes, while "x#x"
    // does not.
    cfg.Realtime.APIKey = "x" + t;
    auto back = Decode(Encode(cfg));
    // ASSERT ends the test at the first text that fails to decode, since *back below needs a
    // value.
    ASSERT_TRUE(back) << format::Quote(t) << ": " << back.error().message() << "\n"
                      << Encode(cfg);
    EXPECT_EQ(*back, WithEmptyLists(cfg)) << format::Quote(t) << "\n" << Encode(cfg);
  }
}

}  // namespace
}  // namespace talvoro::config
