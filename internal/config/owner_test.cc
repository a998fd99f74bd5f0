// The owner section: read with the reader's rules, never written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace talvoro::config {
namespace {

// Gives the message of a failed Decode. On success the placeholder equals no expected message, so
// a text that wrongly decodes shows up as an ordinary mismatch, and error() is never asked of a
// result that holds a value.
std::string ErrorOf(std::string_view yaml) {
  auto cfg = Decode(yaml);
  if (cfg) return "<no error>";
  return cfg.error().message();
}

TEST(OwnerTest, TheSectionAsTheReadmeShowsIt) {
  const auto cfg = Decode(
      "node:\n"
      "  name: n\n"
      "owner:\n"
      "  schedule:\n"
      "    - days: [mon, tue, wed, thu, fri]\n"
      "      from: \"22:00\"\n"
      "      to: \"07:00\"\n"
      "    - days: [sat, sun]\n"
      "      from: \"00:00\"\n"
      "      to: \"24:00\"\n"
      "  backOff:\n"
      "    programs: [game.exe, kdenlive]\n"
      "    cpuPercent: 40\n"
      "  actionToken: s3cret\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Days are numbered from Sunday as 0, so mon to fri is 1 to 5 and [sat, sun] becomes {6, 0}, in
  // the order written. Times are minutes from midnight: "22:00" is 1320 and "07:00" is 420. A span
  // that runs past midnight keeps an end smaller than its start; it is neither split nor swapped.
  const Owner want{{{{1, 2, 3, 4, 5}, 22 * 60, 7 * 60}, {{6, 0}, 0, 24 * 60}},
                   {{"game.exe", "kdenlive"}, 40},
                   "s3cret"};
  EXPECT_EQ(cfg->Owner, want);
  EXPECT_EQ(cfg->Node.Name, "n");
}

// A file without the section, or with it empty or null, reads as no owner
// settings at all; the writer never writes it, so a saved record reads back
// without it.
TEST(OwnerTest, AbsentEmptyAndNeverWritten) {
  // The last text names the section's members but leaves them empty or null, which must equal a
  // default Owner too.
  for (const char* yaml : {"node:\n  name: n\n", "owner:\n", "owner: ~\n", "owner: {}\n",
                           "owner:\n  schedule: []\n  backOff: ~\n  actionToken:\n"}) {
    const auto cfg = Decode(yaml);
    ASSERT_TRUE(cfg) << yaml << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Owner, Owner{}) << yaml;
  }
  // The two records differ in Owner alone, so equal output shows that nothing in it reaches the
  // writer: Encode walks the Config field table, which lists node and realtime. The search for
  // "owner" would also fail if another key or a default value came to contain that word.
  Config with;
  with.Node.Name = "n";
  with.Owner.ActionToken = "s3cret";
  with.Owner.Schedule.push_back({{1}, 60, 120});
  Config without = with;
  without.Owner = {};
  EXPECT_EQ(Encode(with), Encode(without));
  EXPECT_EQ(Encode(with).find("owner"), std::string::npos);
  EXPECT_EQ(Encode(with).find("s3cret"), std::string::npos);
}

TEST(OwnerTest, DaysAndTimes) {
  struct Case {
    std::string span;  // the members of one schedule item
    std::vector<int> days;
    int from;
    int to;
  };
  // Minutes are hours times 60 plus the rest, so "08:30" is 8 * 60 + 30 = 510. Day names count in
  // short or full form and in mixed case, and a repeated day is kept once. An empty days list
  // stays empty, unlike a missing one, which means all seven.
  const Case cases[] = {
      {"{days: [Mon, TUESDAY, wed], from: \"08:30\", to: \"17:00\"}", {1, 2, 3}, 510, 1020},
      {"{days: [sunday, SAT, Fri], from: \"00:00\", to: \"24:00\"}", {0, 6, 5}, 0, 1440},
      // Unquoted, a time is a base-60 number to YAML; the text counts.
      {"{days: [thu], from: 22:00, to: 07:00}", {4}, 1320, 420},
      // Midnight as an end is the end of the day.
      {"{days: [mon], from: \"18:00\", to: \"00:00\"}", {1}, 1080, 1440},
      {"{days: [mon, mon, Monday], from: \"23:59\", to: \"00:01\"}", {1}, 1439, 1},
      // What is left out: every day, all day.
      {"{}", {0, 1, 2, 3, 4, 5, 6}, 0, 1440},
      {"{from: \"09:00\"}", {0, 1, 2, 3, 4, 5, 6}, 540, 1440},
      {"{days: [], to: \"12:00\"}", {}, 0, 720},
  };
  for (const auto& c : cases) {
    // The span is a flow mapping, so each case fits on one line behind the dash of a single
    // schedule item.
    const std::string yaml = "owner:\n  schedule:\n    - " + c.span + "\n";
    const auto cfg = Decode(yaml);
    ASSERT_TRUE(cfg) << c.span << ": " << cfg.error().message();
    // Must stop the test on a wrong size, since the next line indexes the first element.
    ASSERT_EQ(cfg->Owner.Schedule.size(), 1u) << c.span;
    EXPECT_EQ(cfg->Owner.Schedule[0], (ScheduleSpan{c.days, c.from, c.to})) << c.span;
  }
}

TEST(OwnerTest, BadValuesAreListedLikeTheOthers) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  // Lines count from 1 within each text: owner is 1, schedule 2, its item 3. The type named tells
  // which step refused the value: half is no number and fails as int64, while 101 is one and fails
  // as config.Percent. "24:00" is refused as a start but accepted as an end, where "24:01" is
  // already too late, and "7:00" lacks the second hour digit.
  const Case cases[] = {
      {"owner:\n  schedule:\n    - days: [mon, fry]\n",
       "line 3: cannot unmarshal !!str `fry` into config.Weekday"},
      {"owner:\n  schedule:\n    - days: mon\n",
       "line 3: cannot unmarshal !!str `mon` into []config.Weekday"},
      {"owner:\n  schedule:\n    - from: \"24:00\"\n",
       "line 3: cannot unmarshal !!str `24:00` into config.TimeOfDay"},
      {"owner:\n  schedule:\n    - to: \"24:01\"\n",
       "line 3: cannot unmarshal !!str `24:01` into config.TimeOfDay"},
      {"owner:\n  schedule:\n    - from: \"7:00\"\n",
       "line 3: cannot unmarshal !!str `7:00` into config.TimeOfDay"},
      {"owner:\n  schedule:\n    - from: \"12:60\"\n",
       "line 3: cannot unmarshal !!str `12:60` into config.TimeOfDay"},
      {"owner:\n  schedule:\n    - from: [1]\n",
       "line 3: cannot unmarshal !!seq into config.TimeOfDay"},
      {"owner:\n  schedule: always\n",
       "line 2: cannot unmarshal !!str `always` into []config.ScheduleSpan"},
      {"owner:\n  schedule:\n    - weekdays\n",
       "line 3: cannot unmarshal !!str `weekdays` into config.ScheduleSpan"},
      {"owner:\n  backOff:\n    cpuPercent: 101\n",
       "line 3: cannot unmarshal !!int `101` into config.Percent"},
      {"owner:\n  backOff:\n    cpuPercent: -1\n",
       "line 3: cannot unmarshal !!int `-1` into config.Percent"},
      {"owner:\n  backOff:\n    cpuPercent: half\n",
       "line 3: cannot unmarshal !!str `half` into int64"},
      {"owner:\n  backOff:\n    programs: game.exe\n",
       "line 3: cannot unmarshal !!str `game.exe` into []string"},
      {"owner:\n  backOff: [a]\n", "line 2: cannot unmarshal !!seq into config.BackOff"},
      {"owner: 5\n", "line 1: cannot unmarshal !!int `5` into config.Owner"},
      {"owner:\n  actionToken: [a]\n", "line 2: cannot unmarshal !!seq into string"},
      {"owner:\n  actionToken: a\n  actionToken: b\n",
       "line 3: mapping key \"actionToken\" already defined at line 2"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so each case must give exactly one error; members left out of
    // the item must add none.
    EXPECT_EQ(ErrorOf(c.yaml), "yaml: unmarshal errors:\n  " + std::string(c.want)) << c.yaml;
  }
  // Listed with the file's other value errors, in the order met.
  EXPECT_EQ(ErrorOf("node:\n  maxConcurrentJobs: two\nowner:\n  schedule:\n"
                    "    - days: [xyz]\n      to: \"99:99\"\n"),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `two` into int64\n"
            "  line 5: cannot unmarshal !!str `xyz` into config.Weekday\n"
            "  line 6: cannot unmarshal !!str `99:99` into config.TimeOfDay");
}

}  // namespace
}  // namespace talvoro::config
