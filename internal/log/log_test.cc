#include "internal/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

namespace talvoro::logging {
namespace {

// Captures the logger's output through a pipe drained by a reader thread, so
// that writers never block on a full pipe and lines longer than the pipe's
// atomic-write size can still be checked for interleaving.
class CapturedLog {
 public:
  CapturedLog() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
    reader_ = std::thread([this] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
        data_.append(buf, static_cast<size_t>(n));
      }
    });
    SetOutputFdForTest(fds_[1]);
  }
  ~CapturedLog() {
    Finish();
    ::close(fds_[0]);
  }

  // Stops capturing and returns everything written so far.
  const std::string& Finish() {
    if (fds_[1] >= 0) {
      SetOutputFdForTest(STDERR_FILENO);
      ::close(fds_[1]);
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
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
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
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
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

void SayAtExit() { std::fputs("clean-up ran\n", stderr); }

// One line, status 1, and nothing registered for exit runs afterwards.
TEST(FatalDeathTest, WritesOneLineAndExitsAtOnce) {
  EXPECT_EXIT(
      {
        std::atexit(SayAtExit);
        Fatal("open talvoro-node.yaml: no such file or directory");
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "open talvoro-node\\.yaml: no such file or directory\n$");
}

}  // namespace
}  // namespace talvoro::logging
