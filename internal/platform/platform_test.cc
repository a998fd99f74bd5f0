#include "internal/platform/platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace talvoro::platform {
namespace {

namespace fs = std::filesystem;
using talvoro::testing::TempDir;

void MakeExecutable(const fs::path& p) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Sets PATH for one test and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(LookPathTest, FindsOnlyThroughAbsoluteEntries) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  MakeExecutable(dir.path() / "bin" / "tool");
  std::ofstream(dir.path() / "bin" / "plain") << "not executable";

  fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    // "bin" and the empty entry are relative: a program there is not found.
    ScopedPath p("bin::" + (dir.path() / "nothing").string());
    EXPECT_EQ(LookPath("tool"), std::nullopt);
  }
  {
    ScopedPath p("/nonexistent:" + (dir.path() / "bin").string());
    EXPECT_EQ(LookPath("tool"), (dir.path() / "bin" / "tool").string());
    EXPECT_EQ(LookPath("plain"), std::nullopt);
    EXPECT_EQ(LookPath("bin/tool"), std::nullopt);
    EXPECT_EQ(LookPath(""), std::nullopt);
  }
  fs::current_path(old_cwd);
}

TEST(PlatformTest, NamesAndCPUs) {
  EXPECT_GE(UsableCPUs(), 1);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(OSName(), "linux");
  EXPECT_EQ(ArchName(), "amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(OSName(), "linux");
  EXPECT_EQ(ArchName(), "arm64");
#endif
}

TEST(ReadFileTest, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  auto missing = ReadFile((dir.path() / "missing.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "missing.yaml").string() +
                ": No such file or directory");
  auto directory = ReadFile(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "open " + dir.path().string() + ": Is a directory");
}

TEST(WriteFileAtomicTest, NewFileIsPrivateExistingKeepsItsBits) {
  TempDir dir;
  std::string path = (dir.path() / "c.yaml").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first\n"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*ReadFile(path), "first\n");

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  ASSERT_TRUE(WriteFileAtomic(path, "second\n"));
  EXPECT_EQ(*ReadFile(path), "second\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What the operator set up stays: a link (relative, in a chain) is written
// through to its target, whose bits, owner and group are kept.
TEST(WriteFileAtomicTest, KeepsLinksOwnerGroupAndMode) {
  TempDir dir;
  fs::create_directories(dir.path() / "etc" / "real");
  const fs::path target = dir.path() / "etc" / "real" / "node.yaml";
  std::ofstream(target) << "old\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("real/node.yaml", dir.path() / "etc" / "link.yaml");
  fs::create_symlink(dir.path() / "etc" / "link.yaml", dir.path() / "node.yaml");
  // Another user's file, as root saving the service user's configuration.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }

  ASSERT_TRUE(WriteFileAtomic((dir.path() / "node.yaml").string(), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "node.yaml"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "etc" / "link.yaml"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "etc" / "link.yaml"), "real/node.yaml");
  EXPECT_EQ(*ReadFile(target.string()), "new\n");
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // Nothing beside the links or the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "etc" / "real"), fs::directory_iterator()), 1);

  // A link to a file not there yet makes the file, private.
  fs::create_symlink("fresh.yaml", dir.path() / "dangling.yaml");
  ASSERT_TRUE(WriteFileAtomic((dir.path() / "dangling.yaml").string(), "x\n"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.yaml"));
  EXPECT_EQ(*ReadFile((dir.path() / "fresh.yaml").string()), "x\n");
  EXPECT_EQ(fs::status(dir.path() / "fresh.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A loop of links is an error, and nothing is written.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  auto loop = WriteFileAtomic((dir.path() / "loop-a").string(), "x\n");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "open " + (dir.path() / "loop-a").string() + ": Too many levels of symbolic links");
}

// Without the right to give the file to its owner, it is not replaced.
TEST(WriteFileAtomicTest, OwnerThatCannotBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  TempDir dir;
  const fs::path path = dir.path() / "node.yaml";
  std::ofstream(path) << "theirs\n";
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  ::chmod(dir.path().c_str(), 0777);
  // A child that drops to another user, writes, and reports.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(5555) != 0 || ::setuid(5555) != 0) ::_exit(2);
    auto st = WriteFileAtomic(path.string(), "mine\n");
    ::_exit(!st && st.error().message() == "chown " + path.string() + ": Operation not permitted" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(*ReadFile(path.string()), "theirs\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicTest, FailedWriteLeavesOldFileIntact) {
  TempDir dir;
  std::string path = (dir.path() / "c.yaml").string();
  ASSERT_TRUE(WriteFileAtomic(path, "keep me\n"));

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("File too large"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(*ReadFile(path), "keep me\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A directory in the target's place, or a missing parent, fail too.
  fs::create_directory(dir.path() / "sub");
  EXPECT_FALSE(WriteFileAtomic((dir.path() / "sub").string(), "x"));
  EXPECT_FALSE(WriteFileAtomic((dir.path() / "nope" / "c.yaml").string(), "x"));
}

TEST(WriteAllTest, DeliversEveryByteThroughAPipeAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so the writer must wait for the reader and keep
  // going after partial progress.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Status st = WriteAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, data);

  EXPECT_TRUE(WriteAll(-1, ""));  // nothing to write touches nothing
  Status bad = WriteAll(-1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "write: Bad file descriptor");
}

}  // namespace
}  // namespace talvoro::platform
