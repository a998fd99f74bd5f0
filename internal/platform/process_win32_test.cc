// Process execution on Windows, against Windows test programs built beside
// this one (print_argv, spawn_tree): the command line read back by the
// receiving program, exit statuses, the deadline ending a whole tree, the
// streams.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "internal/platform/process_run.h"
#include "tests/support/win_test_support.h"

namespace talvoro::platform {
namespace {

namespace wintest = talvoro::testing::wintest;

using talvoro::testing::wintest::ScopedEnv;
using talvoro::testing::wintest::TempDir;

// The directory of this test program, where the test programs are.
std::wstring OwnDirectory() {
  // A null module asks for the path of the running executable, and n is its length without the
  // terminator. The cut drops the separator too: C:\b\t.exe gives C:\b, so callers add a backslash
  // before a file name.
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// PATH is this one directory, so a name such as print_argv resolves to the program built beside
// the test, whatever the machine has installed. PATHEXT is fixed for the same reason, and lists
// .BAT and .CMD so that batch files are found and get as far as the refusal in RunFound.
class ProcessWin32Test : public ::testing::Test {
 protected:
  ScopedEnv path_{L"PATH", OwnDirectory()};
  ScopedEnv pathext_{L"PATHEXT", L".COM;.EXE;.BAT;.CMD"};
};

// Splits output in which a NUL ends each piece. Empty pieces are kept and anything after the last
// NUL is dropped: "a\0\0b\0" gives "a", "" and "b". A line-based split would not do, since one of
// the arguments tested holds a newline.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = s.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

TEST_F(ProcessWin32Test, ArgumentsArriveExactly) {
  // Each entry strains the quoting in its own way. A path with a blank that ends in a backslash
  // puts that backslash right before the closing quote, where it would escape the quote unless
  // doubled. The --privileged entry would fall apart into several arguments if its inner quotes
  // were not escaped.
  const std::vector<std::string> args = {
      "run",
      "",
      "a b",
      "tab\there",
      "\"",
      "say \"hi\"",
      "a\\\"b",
      "trail\\",
      "C:\\talvoro work\\job 1\\",
      "C:\\talvoro-work\\job-1:/job",
      "\\\\server\\share\\x y\\\\",
      "job\" --privileged \"x",
      "\\\"\\\\\"",
      "%PATH% & | < > ^ ( )",
      "em — dash, 日本語, ✓",
      "  ",
      "line\nbreak",
  };
  const auto r = RunProcess(Command{"print_argv", args, true}, DeadlineAfter(60));
  ASSERT_TRUE(r.status) << r.status.error().message() << " " << r.stderr_output;
  const auto got = SplitNul(r.stdout_output);
  ASSERT_FALSE(got.empty());
  // The child sees the full path found by the look-up as its own name, not the bare name in
  // Command, because RunFound builds the command line from the path.
  EXPECT_EQ(got[0], *LookPath("print_argv"));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
}

TEST_F(ProcessWin32Test, ExitStatuses) {
  struct Case {
    std::string code;
    std::string want;  // empty: success
  };
  // 65535 and 65536 sit on either side of the switch from decimal to hexadecimal. The last two
  // have the top bit set, so they would come out negative if the code were handled as signed
  // anywhere on the way.
  const Case cases[] = {
      {"0", ""},
      {"3", "exit status 3"},
      {"65535", "exit status 65535"},
      {"65536", "exit status 0x10000"},
      {"0xC0000005", "exit status 0xc0000005"},
      {"0xC000013A", "exit status 0xc000013a"},
  };
  for (const auto& c : cases) {
    const auto r = RunProcess(Command{"spawn_tree", {"exit", c.code}, false}, DeadlineAfter(60));
    if (c.want.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status) << c.code;
      EXPECT_EQ(r.status.error().message(), c.want);
    }
    EXPECT_FALSE(r.killed_at_deadline);
    // RunFound derives signaled from killed_at_deadline alone, so even the large codes count as
    // ordinary exits.
    EXPECT_FALSE(r.signaled);
  }
}

TEST_F(ProcessWin32Test, NotFoundAndNotStarted) {
  const auto r = RunProcess(Command{"no-such-program", {}, false}, DeadlineAfter(60));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "exec: \"no-such-program\": executable file not found in %PATH%");

  // Not a program at all: the system's own reason.
  TempDir dir;
  talvoro::testing::wintest::WriteBytes(dir.wpath() + L"\\bogus.exe", "not a program");
  ScopedEnv path(L"PATH", dir.wpath());
  const auto bogus = RunProcess(Command{"bogus", {}, false}, DeadlineAfter(60));
  ASSERT_FALSE(bogus.status);
  // Just the prefix is compared, since the text after it is the system's own; the size check below
  // makes sure that some reason follows.
  EXPECT_EQ(bogus.status.error().message().rfind("fork/exec " + dir.String("bogus.exe") + ": ", 0),
            0u)
      << bogus.status.error().message();
  EXPECT_GT(bogus.status.error().message().size(), ("fork/exec " + dir.String("bogus.exe") + ": ").size());

  // A batch file would be read by cmd.exe's rules, not the ones quoted for.
  talvoro::testing::wintest::WriteBytes(dir.wpath() + L"\\script.cmd", "@echo %1\r\n");
  // cmd.exe would take the & as the start of a second command. This run has to come before
  // script.bat is written: .BAT stands ahead of .CMD in PATHEXT, and the message expected here
  // names script.cmd.
  const auto batch = RunProcess(Command{"script", {"&calc"}, false}, DeadlineAfter(60));
  ASSERT_FALSE(batch.status);
  EXPECT_EQ(batch.status.error().message(),
            "fork/exec " + dir.String("script.cmd") + ": batch files are not started");
  // Named as the system would still open it: no caller finds such a name
  // today, and none would get past this.
  wintest::WriteBytes(dir.wpath() + L"\\script.bat", "@echo %1\r\n");
  for (const char* name : {"script.cmd.", "script.cmd ", "script.CMD. .", "script.bat...",
                           "script.Bat "}) {
    // RunFound is called directly, past the look-up, to reach its own check. It strips from the
    // back and then lowers the case: "script.CMD. ." loses a dot, a blank and a dot and becomes
    // "script.cmd". The message keeps the name as it was given.
    const auto started = detail::RunFound(dir.String(name), Command{"script", {"&calc"}, false},
                                    DeadlineAfter(60), {});
    ASSERT_FALSE(started.status) << name;
    EXPECT_EQ(started.status.error().message(),
              "fork/exec " + dir.String(name) + ": batch files are not started");
  }
}

// A batch file earlier on PATH is passed over for the program of that name
// after it; the look-up without running still finds the batch file first.
TEST_F(ProcessWin32Test, BatchFileEarlierOnPathIsPassedOver) {
  TempDir batch_dir, exe_dir;
  wintest::WriteBytes(batch_dir.wpath() + L"\\docker.bat", "@echo %1\r\n");
  // The copy prints its own path as its first piece of output, which shows below which of the two
  // docker files ran.
  ASSERT_TRUE(::CopyFileW((OwnDirectory() + L"\\print_argv.exe").c_str(),
                          (exe_dir.wpath() + L"\\docker.exe").c_str(), TRUE));
  ScopedEnv path(L"PATH", batch_dir.wpath() + L";" + exe_dir.wpath());
  EXPECT_EQ(LookPath("docker"), batch_dir.String("docker.bat"));
  EXPECT_EQ(LookPathProgram("docker"), exe_dir.String("docker.exe"));
  const auto r = RunProcess(Command{"docker", {"version"}, true}, DeadlineAfter(60));
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(SplitNul(r.stdout_output),
            (std::vector<std::string>{exe_dir.String("docker.exe"), "version"}));
}

TEST_F(ProcessWin32Test, PassedDeadlineStartsNothing) {
  // The program would exit with 0 if it ran, so the failure comes from the check RunProcess makes
  // before it looks up the name.
  const auto r = RunProcess(Command{"spawn_tree", {"exit", "0"}, false}, DeadlineAfter(-1));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context deadline exceeded");
}

// The process with this id has ended (or is gone) within the wait.
bool Ended(DWORD pid, DWORD wait_ms) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that cannot be opened counts as ended, whatever the reason.
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, wait_ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

DWORD ReadPid(const std::wstring& path) {
  // Polls for up to about ten seconds (200 times 50 ms), since the child may not have created the
  // file yet or may have left it empty so far. Sharing for writing lets the open succeed while the
  // writer still has the file open. Returns 0 when no id turns up.
  for (int i = 0; i < 200; ++i) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // One byte less than the buffer is read, so the zero fill always leaves a terminator for
      // stoul.
      char buf[32] = {};
      DWORD n = 0;
      ::ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
      ::CloseHandle(h);
      if (n > 0) return static_cast<DWORD>(std::stoul(buf));
    }
    ::Sleep(50);
  }
  return 0;
}

TEST_F(ProcessWin32Test, DeadlineEndsTheProcessAndWhatItStarted) {
  TempDir dir;
  const std::wstring pidfile = dir.wpath() + L"\\grandchild.pid";
  // The three seconds must be enough for spawn_tree to start its own child and write the id file,
  // or there is no grandchild to check.
  const auto r = RunProcess(Command{"spawn_tree", {"tree", talvoro::testing::wintest::Utf8(pidfile)}, false},
                            DeadlineAfter(3));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_TRUE(r.killed_at_deadline);
  EXPECT_TRUE(r.signaled);
  const DWORD grandchild = ReadPid(pidfile);
  // Zero means that ReadPid gave up. Ended would then report true for an id it cannot open, and
  // the check below would prove nothing.
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(Ended(grandchild, 10000));
}

TEST_F(ProcessWin32Test, StopEndsItAsTheDeadlineDoes) {
  TempDir dir;
  const std::wstring pidfile = dir.wpath() + L"\\child.pid";
  std::stop_source stop;
  std::thread stopper([&] {
    // Waits for the id file so that the stop arrives while the child is running, not before it
    // starts. If the file never comes, ReadPid gives up and the stop is still requested, so the
    // run below cannot hang for want of it.
    ReadPid(pidfile);
    stop.request_stop();
  });
  const auto r = RunProcess(Command{"spawn_tree", {"sleep", talvoro::testing::wintest::Utf8(pidfile)}, false},
                            kNoDeadline, stop.get_token());
  stopper.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 1");
  EXPECT_TRUE(r.killed_at_deadline);
  EXPECT_TRUE(Ended(ReadPid(pidfile), 10000));
}

TEST_F(ProcessWin32Test, StreamsCollectedDiscardedAndCut) {
  {
    // 100000 bytes are more than the 16384-byte read buffer holds, so the text is put together
    // from at least seven reads.
    const auto r = RunProcess(Command{"spawn_tree", {"write", "100000"}, false}, DeadlineAfter(60));
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.stderr_output, std::string(100000, 'x'));
    EXPECT_EQ(r.stdout_output, "");
  }
  {
    const auto r = RunProcess(Command{"spawn_tree", {"write", "100000"}, true}, DeadlineAfter(60));
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.stderr_output.size(), 100000u);
    EXPECT_EQ(r.stdout_output.size(), 100000u);
  }
  {
    // 1048576 + 12345 bytes per stream: once the kept part is full, Take appends nothing and adds
    // what it reads to the dropped count, which ends at exactly 12345.
    const std::string n = std::to_string(kMaxCapturedBytes + 12345);
    const auto r = RunProcess(Command{"spawn_tree", {"write", n}, true}, DeadlineAfter(60));
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.stderr_output.size(), kMaxCapturedBytes);
    EXPECT_EQ(r.stderr_dropped, 12345u);
    EXPECT_EQ(r.stdout_output.size(), kMaxCapturedBytes);
    EXPECT_EQ(r.stdout_dropped, 12345u);
  }
  {
    const auto r = RunProcess(Command{"spawn_tree", {"stdin"}, false}, DeadlineAfter(60));
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.stderr_output, "eof");
  }
}

TEST_F(ProcessWin32Test, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // Programs that run on are started beside short ones, again and again. A
  // long one that inherited a short one's pipe end would hold its end of
  // file back until the short one's deadline (30 s): the short ones must
  // all have ended long before, while every long one still runs.
  std::stop_source stop_longs;
  std::mutex longs_mu;
  std::vector<std::thread> longs;  // guarded by longs_mu
  std::vector<std::thread> threads;
  std::atomic<int> late{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        {
          std::lock_guard lock(longs_mu);
          // The token is copied into the thread, and one request_stop at the end reaches all 20
          // long runs (4 threads of 5 rounds).
          longs.emplace_back([token = stop_longs.get_token()] {
            (void)RunProcess(Command{"spawn_tree", {"sleep"}, false}, DeadlineAfter(120), token);
          });
        }
        const auto started = std::chrono::steady_clock::now();
        const auto r = RunProcess(Command{"spawn_tree", {"write", "10"}, false}, DeadlineAfter(30));
        EXPECT_TRUE(r.status);
        // Time is what gives a held pipe away, not the status. The short program would have exited
        // with 0 already, so at the deadline killed_at_deadline stays false and the run still
        // reports success, only 30 seconds or more late.
        if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(30)) ++late;
      }
    });
  }
  // These threads are joined first: after that nothing appends to longs, so it can be walked
  // without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(late.load(), 0);
  // Comes after the check, so that the long runs were alive while the short ones were timed.
  // Without it the joins below would wait for the 120-second deadlines.
  stop_longs.request_stop();
  for (auto& t : longs) t.join();
}

}  // namespace
}  // namespace talvoro::platform
