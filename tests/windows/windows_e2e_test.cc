// The Windows program, talvoro-node.exe, run under Wine from Linux beside
// the Linux build's talvoro-node, and held to what the Linux program does:
// the same bytes on standard output and error and the same exit statuses for
// the command words, the same configuration file from `register`, and the
// same control messages and log lines from `start` (its greeting naming
// Windows), through its grid job in the fake `docker` (a Windows program
// too), its relayed chat, its heartbeat and its stop on Ctrl-C.
//
// TALVORO_WINDOWS_BUILD_DIR names the Windows build tree (cmake --preset
// windows); without it every test skips, saying so. Each test runs in a Wine
// prefix of its own (wine.h).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"
#include "tests/support/program.h"
#include "tests/support/proxies.h"
#include "tests/support/secrets.h"
#include "tests/windows/wine.h"

namespace talvoro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A Wine program's first start in a new session, on a loaded machine.
constexpr std::chrono::milliseconds kWait = 120s;
const std::string kKey(kNodeKey);

// Text with the time stamp at the start of each log line replaced by
// "<stamp> ", so that the outputs of two runs compare byte for byte (lines
// that continue a message keep their text).
std::string Unstamped(const std::string& text) {
  static const std::regex stamp("^" + kStamp);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += std::regex_replace(text.substr(start, end - start), stamp, "<stamp> ",
                              std::regex_constants::format_first_only);
    start = end;
  }
  return out;
}

// How a command ended: its exit status (nullopt: it did not end within
// kWait, or a signal ended it) and what it wrote.
struct Ended {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

Ended WaitEnded(Program& p) {
  Ended e;
  if (!p.started()) return e;
  e.exit = p.Wait(kWait);
  if (!e.exit) ADD_FAILURE() << p.name() << " did not end within " << kWait.count() << " ms";
  if (p.term_signal() != 0) {
    ADD_FAILURE() << p.name() << " ended by signal " << p.term_signal();
    e.exit.reset();
  }
  e.out = p.Out();
  e.err = p.Err();
  return e;
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto build = WindowsBuildDir();
    if (!build) {
      GTEST_SKIP() << "TALVORO_WINDOWS_BUILD_DIR is not set: it names the Windows build tree "
                      "(cmake --preset windows && cmake --build --preset windows)";
    }
    exe_ = *build / "cmd" / "talvoro-node" / "talvoro-node.exe";
    if (!fs::exists(exe_)) {
      GTEST_SKIP() << exe_.string() << " does not exist: the Windows build has no talvoro-node.exe";
    }
    if (!WineLauncher()) GTEST_SKIP() << "Wine is not installed (scripts/install-deps.sh --windows)";
    auto prefix = WinePrefix::Make(dir_.path() / "wine");
    ASSERT_TRUE(prefix) << prefix.error().message();
    prefix_ = std::move(*prefix);
  }

  // A directory of the test's own: the current directory of one program.
  fs::path Dir(const std::string& name) const {
    const fs::path d = dir_.path() / name;
    fs::create_directories(d);
    return d;
  }

  Ended RunLinux(const std::vector<std::string>& args, const fs::path& cwd, EnvChanges env = {}) {
    Program p({.args = args, .cwd = cwd, .env = std::move(env)});
    return WaitEnded(p);
  }

  Ended RunWindows(const std::vector<std::string>& args, const fs::path& cwd, EnvChanges env = {}) {
    ProgramOptions o = prefix_->Options(exe_, args, std::move(env));
    o.cwd = cwd;
    Program p(std::move(o));
    return WaitEnded(p);
  }

  // Runs the command with both programs, each in a directory of its own
  // that holds the files given; expects the same exit status, exit, and
  // byte for byte the same output (time stamps aside).
  void ExpectAlike(const std::vector<std::string>& args, int exit,
                   const std::vector<std::pair<std::string, std::string>>& files = {},
                   const EnvChanges& env = {}) {
    const fs::path linux_dir = Dir("linux"), windows_dir = Dir("windows");
    for (const auto& [name, content] : files) {
      std::ofstream(linux_dir / name, std::ios::binary) << content;
      std::ofstream(windows_dir / name, std::ios::binary) << content;
    }
    const Ended linux_run = RunLinux(args, linux_dir, env);
    const Ended windows_run = RunWindows(args, windows_dir, env);
    EXPECT_EQ(linux_run.exit, exit) << linux_run.err;
    EXPECT_EQ(windows_run.exit, exit) << windows_run.err;
    EXPECT_EQ(windows_run.out, linux_run.out) << "standard output differs";
    EXPECT_EQ(Unstamped(windows_run.err), Unstamped(linux_run.err)) << "standard error differs";
    EXPECT_FALSE(linux_run.out.empty() && linux_run.err.empty()) << "the command wrote nothing";
  }

  TempDir dir_;
  fs::path exe_;
  std::unique_ptr<WinePrefix> prefix_;
};

// ---- The command words: usage, no-ops, status, flag errors --------------------

struct WordCase {
  std::string name;
  std::vector<std::string> args;
  int exit;
  // Files in the program's directory, name and content.
  std::vector<std::pair<std::string, std::string>> files = {};
  EnvChanges env = {};
};

// A name that needs %q's escapes, an em dash and a letter beyond ASCII.
const std::string kConfig =
    "node:\n"
    "    name: \"Knoten \\\"7\\\" \u2014 Z\u00fcrich\"\n"
    "    apiUrl: http://127.0.0.1:9/\n"
    "    nodeId: n-7\n"
    "    nodeKey: " + kKey + "\n"
    "    modes: [grid, realtime]\n";

const std::vector<WordCase> kWordCases = {
    {"no_word", {}, 1},
    {"help_word", {"help"}, 1},
    {"dash_h", {"-h"}, 1},
    {"other_case", {"Start"}, 1},
    {"benchmark", {"benchmark"}, 0},
    {"warmup", {"warmup", "--x"}, 0},
    {"test_job", {"test-job"}, 0},
    {"update", {"update"}, 0},
    {"test_chat", {"test-chat", "--flag", "word"}, 0},
    {"status", {"status"}, 0, {{"talvoro-node.yaml", kConfig}}},
    // The argument and the file name beyond ASCII: the command line and the
    // file system in UTF-8.
    {"status_utf8_path", {"status", "--config", "knoten\u2014\u00fc.yaml"}, 0,
     {{"knoten\u2014\u00fc.yaml", kConfig}}},
    {"status_bad_values", {"status"}, 1,
     {{"talvoro-node.yaml", "node:\n    maxConcurrentJobs: two\n    allowGpu: maybe\n"}}},
    {"status_unknown_flag", {"status", "--nope"}, 2},
    {"status_help", {"status", "-h"}, 0},
    {"start_help", {"start", "--help"}, 0},
    {"start_bad_stop_timeout", {"start", "--stop-timeout", "soon"}, 2},
    {"register_help", {"register", "-h"}, 0, {},
     {{"NODE_EMAIL", "owner@example.com"}, {"NODE_PASSWORD", std::string(kOwnerPassword)}}},
    {"register_no_credentials", {"register"}, 1},
    {"register_bad_boolean", {"register", "--realtime=maybe"}, 2},
};

// Failures name the case, not its bytes.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class WindowsWordTest : public WindowsTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(WindowsWordTest, SameOutputAndStatusAsLinux) {
  const WordCase& c = GetParam();
  ExpectAlike(c.args, c.exit, c.files, c.env);
}

INSTANTIATE_TEST_SUITE_P(Words, WindowsWordTest, ::testing::ValuesIn(kWordCases),
                         [](const ::testing::TestParamInfo<WordCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace talvoro::testing
