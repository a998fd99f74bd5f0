// The writer against what the machine does to it: a disk that fills up
// (a small tmpfs) and a SIGKILL in the middle of a burst of events.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/history/writer.h"
#include "internal/log/log.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temp_dir.h"

namespace talvoro::history {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

Event Numbered(int64_t n) {
  Event e;
  e.kind = Kind::kChat;
  e.ok = true;
  e.subject = std::to_string(n);
  e.tokens = 1;
  return e;
}

// Everything the logger writes while it lives, read back from a file.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logging::SetOutputFdForTest(fd_);
  }
  ~LogFile() {
    logging::SetOutputFdForTest(2);
    ::close(fd_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(WriterPosixTest, AFullDiskCostsOneLogLineAndTheHistory) {
  testing::TempDir dir;
  testing::ScopedTmpfs disk(dir.path() / "disk", "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  LogFile log(dir.path() / "log");
  auto w = Writer::Open({.path = (dir.path() / "disk" / kFileName).string()});
  ASSERT_TRUE(w) << w.error().message();
  (*w)->Record(Numbered(0));
  (*w)->Flush();
  ASSERT_FALSE((*w)->failed());
  {
    // Fill what is left.
    std::ofstream fill(dir.path() / "disk" / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Enough events that their batches need new pages.
  const std::string big(1000, 'r');
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 2000; ++i) {
    Event e = Numbered(i);
    e.reason = big;
    (*w)->Record(std::move(e));
  }
  // Recording never waited on the disk.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  (*w)->Flush();
  EXPECT_TRUE((*w)->failed());
  EXPECT_GT((*w)->dropped(), 0u);
  (*w)->Record(Numbered(9999));
  (*w)->Flush();
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("usage history: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("no more history is kept"), std::string::npos) << text;
}

// The CPU time the whole process has used so far.
std::chrono::nanoseconds ProcessCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Once the store has failed, the writer sleeps until an event or the stop,
// even after the time its next prune would have been due.
TEST(WriterPosixTest, AFailedStoreLeavesTheWriterAsleep) {
  testing::TempDir dir;
  testing::ScopedTmpfs disk(dir.path() / "disk", "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  LogFile log(dir.path() / "log");
  auto w = Writer::Open({.path = (dir.path() / "disk" / kFileName).string(),
                         .prune_every = milliseconds(20)});
  ASSERT_TRUE(w) << w.error().message();
  {
    std::ofstream fill(dir.path() / "disk" / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const std::string big(1000, 'r');
  for (int i = 0; i < 2000 && !(*w)->failed(); ++i) {
    Event e = Numbered(i);
    e.reason = big;
    (*w)->Record(std::move(e));
    if (i % 100 == 99) (*w)->Flush();
  }
  (*w)->Flush();
  ASSERT_TRUE((*w)->failed());
  // Well past the prune time: a writer that woke for it over and over
  // would have spent about the whole wait on the CPU.
  const auto cpu_before = ProcessCPU();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(ProcessCPU() - cpu_before, milliseconds(100));
}

TEST(WriterPosixTest, AReadOnlyDiskIsAnErrorAtTheOpen) {
  testing::TempDir dir;
  testing::ScopedTmpfs disk(dir.path() / "ro", "size=64k", MS_RDONLY);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  auto w = Writer::Open({.path = (dir.path() / "ro" / kFileName).string()});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find(kFileName), std::string::npos) << w.error().message();
}

// A child process records numbered events as fast as it can for a while and
// is killed with SIGKILL; what it recorded more than the window (and the
// time to write a batch) before the kill is all in the store, which opens.
TEST(WriterPosixTest, ASigkillLosesOnlyTheLastSeconds) {
  testing::TempDir dir;
  const std::string path = (dir.path() / kFileName).string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = Writer::Open({.path = path});
    if (!w) ::_exit(3);
    for (int64_t n = 0;; ++n) {
      (*w)->Record(Numbered(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const int64_t killed_at = Millis(Clock::now());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  auto usage = (*store)->Read(Clock::now(), 1, 1000000);
  ASSERT_TRUE(usage) << usage.error().message();
  ASSERT_FALSE(usage->events.empty());
  // Numbered without gaps from 0 (newest first), and the newest no older
  // than the window plus two seconds for the write on a busy machine.
  std::set<int64_t> seen;
  for (const auto& e : usage->events) seen.insert(std::stoll(e.subject));
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin() + 1, static_cast<int64_t>(seen.size()));
  EXPECT_GE(usage->events.front().at_ms, killed_at - 3000);
  EXPECT_EQ(usage->all.chats_answered, static_cast<int64_t>(seen.size()));
}

}  // namespace
}  // namespace talvoro::history
