// The configuration file's tests that need POSIX: the system's wording of
// errors, permission bits, the super-user's exemption from them, and a
// file-size limit. (On Windows a new
// file's access list is the platform's WriteFileAtomic's, tested there.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "internal/config/config.h"
#include "internal/config/config_test_fixture.h"

namespace talvoro::config {
namespace {

using ConfigFilePosixTest = ConfigFileTest;

TEST_F(ConfigFilePosixTest, LoadFailuresGiveTheSystemsReason) {
  auto missing = Load(Path("missing.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + Path("missing.yaml") + ": No such file or directory");

  auto directory = Load(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open " + dir_.string() + ": Is a directory");
}

TEST_F(ConfigFilePosixTest, LoadOfAnUnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "the super-user reads any file";
  Write(Path("locked.yaml"), "node: {}\n");
  fs::permissions(Path("locked.yaml"), fs::perms::none);
  auto locked = Load(Path("locked.yaml"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "open " + Path("locked.yaml") + ": Permission denied");
}

TEST_F(ConfigFilePosixTest, SaveCreatesAPrivateFileAndKeepsAnExistingOnesBits) {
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

TEST_F(ConfigFilePosixTest, FailedSaveLeavesTheOldFile) {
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
}

}  // namespace
}  // namespace talvoro::config
