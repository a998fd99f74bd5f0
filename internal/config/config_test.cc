/*
 * Runs Load and Save on real files in the fixture's directory and compares the records and error
 * texts that come out. Write puts YAML on disk, Load turns it into a record with its defaults
 * filled in, and Save goes the other way, with Read showing the text it left. No file carries over
 * from one test to the next, as the directory is new each time.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/config/config_test_fixture.h"

// What needs POSIX permission bits or resource limits is in
// config_posix_test.cc.

namespace talvoro::config {
namespace {

TEST_F(ConfigFileTest, LoadAppliesTheTwoDefaults) {
  struct Case {
    std::string node;
    std::string working_dir;
    int64_t max_jobs;
  };
  // An absent key, an empty or zero value and a null all end in the default. The test is for
  // exactly empty and exactly zero: -3 and a single space are kept.
  const Case cases[] = {
      {"", "./talvoro-work", 1},
      {"  workingDir: \"\"\n  maxConcurrentJobs: 0\n", "./talvoro-work", 1},
      {"  workingDir: ~\n  maxConcurrentJobs: ~\n", "./talvoro-work", 1},
      {"  workingDir: /var/jobs\n  maxConcurrentJobs: -3\n", "/var/jobs", -3},
      {"  workingDir: ' '\n  maxConcurrentJobs: 4\n", " ", 4},
  };
  for (const auto& c : cases) {
    Write(Path(), "node:\n  name: n\n" + c.node + "  limits:\n    maxJobSeconds: 0\n");
    auto cfg = Load(Path());
    ASSERT_TRUE(cfg) << c.node << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Node.WorkingDir, c.working_dir) << c.node;
    EXPECT_EQ(cfg->Node.MaxConcurrentJobs, c.max_jobs) << c.node;
    EXPECT_EQ(cfg->Node.Limits.MaxJobSeconds, 0) << "300 is applied where jobs run";
  }

  // Comparing the whole record shows that Load fills in these two members and no others.
  Write(Path(), "");
  auto empty = Load(Path());
  ASSERT_TRUE(empty);
  Config want;
  want.Node.WorkingDir = "./talvoro-work";
  want.Node.MaxConcurrentJobs = 1;
  EXPECT_EQ(*empty, want);
}

// The reason after "open <path>: " is the system's own text (its POSIX
// wording is checked in config_posix_test.cc).
TEST_F(ConfigFileTest, LoadFailures) {
  for (const std::string& path : {Path("missing.yaml"), dir_.string()}) {
    auto cfg = Load(path);
    ASSERT_FALSE(cfg) << path;
    const std::string prefix = "open " + path + ": ";
    EXPECT_TRUE(cfg.error().message().starts_with(prefix)) << cfg.error().message();
    EXPECT_GT(cfg.error().message().size(), prefix.size()) << "no reason given";
  }

  // A decoding error comes through as it is, without the "open" prefix.
  Write(Path(), "node:\n  maxConcurrentJobs: two\n");
  auto bad = Load(Path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `two` into int64");
}

TEST_F(ConfigFileTest, SaveThenLoadGivesTheRecordBack) {
  Config cfg;
  cfg.Node.Name = " my node";
  cfg.Node.APIURL = "http://localhost:8080";
  cfg.Node.NodeID = "12345";
  cfg.Node.NodeKey = "no";
  cfg.Node.Modes = std::vector<std::string>{"grid", "realtime"};
  // Non-default values here and in WorkingDir keep Load from filling them in, and the three lists
  // are set because an unset one would come back empty.
  cfg.Node.MaxConcurrentJobs = 3;
  cfg.Node.AllowedJobTypes = std::vector<std::string>{"echo"};
  cfg.Node.WorkingDir = "/srv/work";
  cfg.Node.Limits = {1, 2, 3, 4, 5, 6};
  cfg.Realtime = {true, "qm7", "http://127.0.0.1:8080/v1", "sk-\xFF", std::vector<std::string>{}};
  ASSERT_TRUE(cfg.Save(Path()));
  std::string written = Read(Path());
  // Reading back cannot prove the quotes around 12345 and no, since a text member takes plain
  // numbers and words as written, so the file's text is checked too.
  EXPECT_NE(written.find("    name: ' my node'\n"), std::string::npos) << written;
  EXPECT_NE(written.find("    nodeId: \"12345\"\n    nodeKey: \"no\"\n"), std::string::npos);
  auto back = Load(Path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
}

// No directory to write into, or a directory in the file's place.
TEST_F(ConfigFileTest, SaveWithoutAPlaceForTheFileFails) {
  Config cfg;
  cfg.Node.Name = "a";
  EXPECT_FALSE(cfg.Save(Path("nope/c.yaml")));
  fs::create_directory(Path("sub"));
  EXPECT_FALSE(cfg.Save(Path("sub")));
  EXPECT_TRUE(fs::is_directory(Path("sub")));
}

}  // namespace
}  // namespace talvoro::config
