#include "internal/platform/fs.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace talvoro::platform {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  talvoro::testing::TempDir tmp_;
  const stdfs::path dir_ = tmp_.path();
  mode_t old_umask_ = 022;
};

TEST_F(FsTest, AbsJoinCleans) {
  const std::string cwd = stdfs::current_path().string();
  const struct {
    std::string dir, name, want;
  } cases[] = {
      {"/srv/work", "job-1", "/srv/work/job-1"},
      {"/srv/work/", "job-1", "/srv/work/job-1"},
      {"/srv/./a/../work", "job-1", "/srv/work/job-1"},
      {"./talvoro-work", "j", cwd + "/talvoro-work/j"},
      {"../w", "j", stdfs::path(cwd).parent_path().string() + "/w/j"},
      {"", "j", cwd + "/j"},
      {"/srv/work", "...", "/srv/work/..."},
  };
  for (const auto& c : cases) {
    auto got = AbsJoin(c.dir, c.name);
    ASSERT_TRUE(got) << c.dir;
    EXPECT_EQ(*got, c.want) << c.dir << " + " << c.name;
  }
}

TEST_F(FsTest, MkdirAllMakesParentsAndKeepsWhatExists) {
  const std::string deep = P("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_EQ(Mode(P("a")), 0755u);
  EXPECT_EQ(Mode(deep), 0755u);
  std::ofstream(deep + "/keep") << "x";
  EXPECT_TRUE(MkdirAll(deep, 0755));  // exists: fine, contents and all
  EXPECT_TRUE(stdfs::exists(deep + "/keep"));

  // A file where a directory should be, at the end or on the way.
  std::ofstream(P("file")) << "x";
  for (const std::string& p : {P("file"), P("file/sub")}) {
    auto st = MkdirAll(p, 0755);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message(), "mkdir " + P("file") + ": Not a directory");
  }

  // Whether the path itself was made: with its parent there, with parents
  // to make, and not when it existed.
  const struct {
    std::string path;
    bool created;
  } cases[] = {{P("a/b/d"), true}, {P("x/y/z"), true}, {P("a/b/d"), false}, {P("a"), false}};
  for (const auto& c : cases) {
    bool created = !c.created;
    ASSERT_TRUE(MkdirAll(c.path, 0755, &created)) << c.path;
    EXPECT_EQ(created, c.created) << c.path;
  }
}

TEST_F(FsTest, RemoveEmptyDirRemovesOnlyAnEmptyDirectory) {
  ASSERT_TRUE(MkdirAll(P("empty"), 0755));
  ASSERT_TRUE(MkdirAll(P("full"), 0755));
  std::ofstream(P("full/keep")) << "x";
  std::ofstream(P("file")) << "x";
  EXPECT_TRUE(RemoveEmptyDir(P("empty")));
  EXPECT_FALSE(stdfs::exists(P("empty")));
  for (const std::string& p : {P("full"), P("file"), P("missing")}) {
    auto st = RemoveEmptyDir(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message().rfind("remove " + p + ": ", 0), 0u) << st.error().message();
  }
  EXPECT_TRUE(stdfs::exists(P("full/keep")));
  EXPECT_TRUE(stdfs::exists(P("file")));
}

TEST_F(FsTest, WriteFileCreatesTruncatesAndRefusesLinks) {
  const std::string f = P("input.json");
  ASSERT_TRUE(WriteFile(f, "a longer first text", 0644));
  EXPECT_EQ(Mode(f), 0644u);
  ASSERT_TRUE(WriteFile(f, "null", 0644));
  auto back = ReadRegularFile(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "null");

  // A link planted where the file goes must not carry the data elsewhere.
  std::ofstream(P("elsewhere")) << "untouched";
  stdfs::create_symlink(P("elsewhere"), P("link.json"));
  auto st = WriteFile(P("link.json"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + P("link.json") + ": Too many levels of symbolic links");
  EXPECT_EQ(*ReadRegularFile(P("elsewhere")), "untouched");

  auto missing = WriteFile(P("no/dir/x"), "data", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + P("no/dir/x") + ": No such file or directory");
}

TEST_F(FsTest, ReadRegularFileRefusesWhatIsNotOne) {
  std::ofstream(P("secret")) << "host data";
  stdfs::create_symlink(P("secret"), P("link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  stdfs::create_directory(P("dir"));
  std::ofstream(P("empty"));

  const struct {
    std::string path, error;
  } cases[] = {
      {P("link"), "open " + P("link") + ": Too many levels of symbolic links"},
      // Without a writer a FIFO would block the reader for ever.
      {P("fifo"), "read " + P("fifo") + ": not a regular file"},
      {P("dir"), "read " + P("dir") + ": Is a directory"},
      {P("missing"), "open " + P("missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto empty = ReadRegularFile(P("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// A bound on what is read: a file that claims a terabyte (sparse) is refused
// without taking memory for it; exactly the bound is still read.
TEST_F(FsTest, ReadRegularFileBounded) {
  std::ofstream(P("ten")) << "0123456789";
  EXPECT_EQ(*ReadRegularFile(P("ten"), 10), "0123456789");
  const std::string huge = P("huge");
  std::ofstream(huge) << "";
  stdfs::resize_file(huge, std::uintmax_t{1} << 40);
  for (const auto& [path, max] : {std::pair{P("ten"), size_t{9}}, std::pair{huge, size_t{64} << 20}}) {
    auto r = ReadRegularFile(path, max);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(),
              "read " + path + ": file too large (over " + std::to_string(max) + " bytes)");
  }
}

TEST_F(FsTest, RemoveAllRemovesLinksNotTheirTargets) {
  stdfs::create_directories(P("outside/inner"));
  std::ofstream(P("outside/inner/file")) << "keep";
  stdfs::create_directories(P("job/sub"));
  std::ofstream(P("job/sub/f")) << "x";
  stdfs::create_directory_symlink(P("outside"), P("job/to-dir"));
  stdfs::create_symlink(P("outside/inner/file"), P("job/sub/to-file"));

  ASSERT_TRUE(RemoveAll(P("job")));
  EXPECT_FALSE(stdfs::exists(P("job")));
  EXPECT_TRUE(stdfs::exists(P("outside/inner/file")));
  EXPECT_TRUE(RemoveAll(P("job")));  // nothing there: no error
}

// Out of descriptors (which may be why a job failed), a job directory's
// files and then the directory itself still go.
TEST_F(FsTest, RemoveAllOfFileLinkOrEmptyDirectoryNeedsNoDescriptor) {
  std::ofstream(P("file")) << "x";
  stdfs::create_symlink(P("file"), P("link"));
  stdfs::create_directory(P("empty"));

  // No descriptor can be opened below the soft limit once it is the lowest
  // free number. (A failure is not tried here: making its error text is a
  // virtual call, whose check by UBSan needs descriptors of its own.)
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool starved = ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0;
  const Status link = RemoveAll(P("link")), file = RemoveAll(P("file")),
               empty = RemoveAll(P("empty")), missing = RemoveAll(P("missing"));
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_TRUE(starved);
  for (const Status* st : {&link, &file, &empty, &missing}) {
    EXPECT_TRUE(*st) << st->error().message();
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(P("link"))));
  EXPECT_FALSE(stdfs::exists(P("file")));
  EXPECT_FALSE(stdfs::exists(P("empty")));
}


// A tree deeper than the descriptors left: every level is still counted,
// and the cap still ends the walk as incomplete.
TEST_F(FsTest, MeasureDirCountsATreeDeeperThanTheDescriptorsLeft) {
  constexpr int kDepth = 16;
  std::string rel = "chain";
  for (int i = 0; i < kDepth; ++i) {
    rel += "/d";
    ASSERT_TRUE(stdfs::create_directories(P(rel)));
    std::ofstream(P(rel + "/f")) << std::string(100, 'x');
  }
  // Fewer descriptors free than the levels (a few, which UBSan's checks
  // of the walk take too).
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest + 6);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const DirUsage all = MeasureDir(P("chain"), 1000);
  const DirUsage capped = MeasureDir(P("chain"), 10);
  ::setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.entries, 2u * kDepth);  // a directory and a file a level
  EXPECT_EQ(all.bytes, 100u * kDepth);
  EXPECT_FALSE(capped.complete);
  EXPECT_EQ(capped.entries, 10u);
}

}  // namespace
}  // namespace talvoro::platform
