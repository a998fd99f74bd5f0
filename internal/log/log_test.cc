#include "internal/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/platform.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_os.h"

namespace talvoro::logging {
namespace {

// Captures the logger's output through a pipe drained by a reader thread, so
// that writers never block on a full pipe and lines longer than the pipe's
// atomic-write size can still be checked for interleaving.
class CapturedLog {
 public:
  CapturedLog() {
    if (!testing::MakePipe(fds_)) ADD_FAILURE() << "pipe failed";
    reader_ = std::thread([this] {
      char buf[8192];
      long n;
      while ((n = testing::ReadFd(fds_[0], buf, sizeof buf)) > 0) {
        data_.append(buf, static_cast<size_t>(n));
      }
    });
    SetOutputFdForTest(fds_[1]);
  }
  ~CapturedLog() {
    Finish();
    testing::CloseFd(fds_[0]);
  }

  // Stops capturing and returns everything written so far.
  const std::string& Finish() {
    if (fds_[1] >= 0) {
      SetOutputFdForTest(platform::kStderrFd);
      testing::CloseFd(fds_[1]);
      fds_[1] = -1;
      reader_.join();
    }
    return data_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string data_;
};

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Stamp(std::time_t t) {
  const std::optional<std::tm> local = platform::LocalTime(t);
  if (!local) return "(no local time)";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &*local);
  return buf;
}

TEST(PrintTest, LineForm) {
  CapturedLog log;
  Print("connected as node n-1");
  Print("ends in a line feed\n");
  Print("");
  Print("two\nlines");
  const std::string& out = log.Finish();

  // Each stamp at the start of a line becomes "|"; a missing or malformed
  // stamp leaves the text as it is and fails the comparison.
  const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_EQ(std::regex_replace(out, stamp, "$1|"),
            "|connected as node n-1\n"
            "|ends in a line feed\n"
            "|\n"
            "|two\nlines\n");
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    env_.emplace().Set("TZ", tz);
    testing::ReloadTimeZone();
  }
  ~ScopedTimeZone() {
    env_.reset();  // TZ as it was, then read again
    testing::ReloadTimeZone();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

// The stamp is local time, not UTC: under a zone fourteen hours ahead the
// two differ in the hour or the day.
TEST(PrintTest, StampIsLocalTime) {
  ScopedTimeZone zone("XYZ-14");
  CapturedLog log;
  const std::time_t before = std::time(nullptr);
  Print("tick");
  const std::time_t after = std::time(nullptr);
  const std::string line = log.Finish();

  ASSERT_GE(line.size(), 20u);
  const std::string got = line.substr(0, 19);
  EXPECT_TRUE(got == Stamp(before) || got == Stamp(after))
      << got << " vs local " << Stamp(before);
}

// Lines far longer than the pipe's atomic write size, from many threads at
// once: every line must come out whole.
TEST(PrintTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 50;
  constexpr size_t kLineLength = 10000;

  CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string message(kLineLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) Print(message);
    });
  }
  for (auto& th : threads) th.join();

  // The stamp, then one thread's letter throughout. (Not one regular
  // expression for the whole line: std::regex recurses once per character
  // of a repetition, and 10,000 of them overflow the stack of a sanitized,
  // unoptimised build.)
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-h])");
  std::map<char, int> count;
  for (const std::string& line : SplitLines(log.Finish())) {
    ASSERT_EQ(line.size(), 20 + kLineLength) << line.substr(0, 80) << "...";
    ASSERT_TRUE(std::regex_match(line.substr(0, 21), stamp)) << line.substr(0, 80) << "...";
    ASSERT_EQ(line.find_first_not_of(line[20], 20), std::string::npos)
        << line.substr(0, 80) << "...";
    ++count[line[20]];
  }
  ASSERT_EQ(count.size(), static_cast<size_t>(kThreads));
  for (const auto& [letter, n] : count) EXPECT_EQ(n, kLinesPerThread) << letter;
}

// The whole of the child's standard error against an ECMAScript regular
// expression: GoogleTest's own expressions for death tests are POSIX ones
// on Linux but a small set without brackets or counts on Windows.
::testing::Matcher<const std::string&> MatchesWhole(const char* pattern) {
  return ::testing::Truly(
      [re = std::regex(pattern)](const std::string& s) { return std::regex_match(s, re); });
}

void SayAtExit() { std::fputs("clean-up ran\n", stderr); }

// One line, status 1, and nothing registered for exit runs afterwards.
TEST(FatalDeathTest, WritesOneLineAndExitsAtOnce) {
  EXPECT_EXIT(
      {
        std::atexit(SayAtExit);
        Fatal("open talvoro-node.yaml: no such file or directory");
      },
      ::testing::ExitedWithCode(1),
      MatchesWhole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                   R"(open talvoro-node\.yaml: no such file or directory\n)"));
}

}  // namespace
}  // namespace talvoro::logging
