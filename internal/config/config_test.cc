#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace talvoro::config {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name = "talvoro-node.yaml") const {
    return (dir_ / name).string();
  }
  void Write(const std::string& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::perms Perms(const std::string& path) const {
    return fs::status(path).permissions() & fs::perms::all;
  }
  size_t FileCount() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  talvoro::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(ConfigFileTest, LoadAppliesTheTwoDefaults) {
  struct Case {
    std::string node;
    std::string working_dir;
    int64_t max_jobs;
  };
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

  Write(Path(), "");
  auto empty = Load(Path());
  ASSERT_TRUE(empty);
  Config want;
  want.Node.WorkingDir = "./talvoro-work";
  want.Node.MaxConcurrentJobs = 1;
  EXPECT_EQ(*empty, want);
}

TEST_F(ConfigFileTest, LoadFailures) {
  auto missing = Load(Path("missing.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + Path("missing.yaml") + ": No such file or directory");

  auto directory = Load(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open " + dir_.string() + ": Is a directory");

  Write(Path(), "node:\n  maxConcurrentJobs: two\n");
  auto bad = Load(Path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `two` into int64");

  if (::geteuid() != 0) {
    Write(Path("locked.yaml"), "node: {}\n");
    fs::permissions(Path("locked.yaml"), fs::perms::none);
    auto locked = Load(Path("locked.yaml"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "open " + Path("locked.yaml") + ": Permission denied");
  }
}

TEST_F(ConfigFileTest, SaveThenLoadGivesTheRecordBack) {
  Config cfg;
  cfg.Node.Name = " my node";
  cfg.Node.APIURL = "http://localhost:8080";
  cfg.Node.NodeID = "12345";
  cfg.Node.NodeKey = "no";
  cfg.Node.Modes = std::vector<std::string>{"grid", "realtime"};
  cfg.Node.MaxConcurrentJobs = 3;
  cfg.Node.AllowedJobTypes = std::vector<std::string>{"echo"};
  cfg.Node.WorkingDir = "/srv/work";
  cfg.Node.Limits = {1, 2, 3, 4, 5, 6};
  cfg.Realtime = {true, "qm7", "http://127.0.0.1:8080/v1", "sk-\xFF", std::vector<std::string>{}};
  ASSERT_TRUE(cfg.Save(Path()));
  std::string written = Read(Path());
  EXPECT_NE(written.find("    name: ' my node'\n"), std::string::npos) << written;
  EXPECT_NE(written.find("    nodeId: \"12345\"\n    nodeKey: \"no\"\n"), std::string::npos);
  auto back = Load(Path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
}

TEST_F(ConfigFileTest, SaveCreatesAPrivateFileAndKeepsAnExistingOnesBits) {
  Config cfg;
  cfg.Node.Name = "a";
  ASSERT_TRUE(cfg.Save(Path()));
  EXPECT_EQ(Perms(Path()), fs::perms::owner_read | fs::perms::owner_write);

  // Comments and unknown keys of the old file do not survive.
  Write(Path("existing.yaml"), "# hand-written\nextra: 1\nnode:\n  name: old\n");
  fs::permissions(Path("existing.yaml"), fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(cfg.Save(Path("existing.yaml")));
  EXPECT_EQ(Read(Path("existing.yaml")), Encode(cfg));
  EXPECT_EQ(Perms(Path("existing.yaml")), fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(FileCount(), 2u);
}

TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFile) {
  Config old_cfg;
  old_cfg.Node.NodeID = "old-identity";
  ASSERT_TRUE(old_cfg.Save(Path()));
  const std::string before = Read(Path());

  Config cfg;
  cfg.Node.Name = std::string(8192, 'x');
  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = cfg.Save(Path());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("File too large"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(Read(Path()), before);
  EXPECT_EQ(FileCount(), 1u);

  // No directory to write into, or a directory in the file's place.
  EXPECT_FALSE(cfg.Save(Path("nope/c.yaml")));
  fs::create_directory(Path("sub"));
  EXPECT_FALSE(cfg.Save(Path("sub")));
}

}  // namespace
}  // namespace talvoro::config
