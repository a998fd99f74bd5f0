// Runs the built talvoro-node program and checks what it prints and how it
// ends, the way its user sees it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/support/api_server_double.h"
#include "tests/support/secrets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::Outcome;
using talvoro::testing::Program;
using talvoro::testing::ReadAll;
using talvoro::testing::RunProgram;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using talvoro::testing::kStamp;
using talvoro::testing::kNodeKey;
using talvoro::testing::kRealtimeAPIKey;

// Expected on standard output, with exit status 1, when the first argument is absent or is not a
// known word. The comparison is byte for byte, so a change of the version or the wording in the
// program has to be made here too.
const char kUsage[] =
    "talvoro-node 0.1.0\n"
    "usage: talvoro-node <register|start|status|benchmark|warmup|test-job|test-chat>\n"
    "  register --realtime --realtime-base-url <url> [--realtime-models a,b]  # serve chat, earn TVR\n";

std::string Listing(const std::string& command) {
  std::string listing = "Usage of " + command +
                        ":\n"
                        "  -config string\n"
                        "    \tconfig path (default \"talvoro-node.yaml\")\n";
  if (command == "start") {
    listing +=
        "  -docker string\n"
        "    \tthe docker program, by absolute path (default: docker on PATH)\n"
        "  -status-listen string\n"
        "    \tserve /healthz, /readyz and /metrics on this address (a bare port: 127.0.0.1); "
        "off when empty\n"
        "  -stop-timeout string\n"
        "    \thow long a stop (SIGTERM, SIGINT) waits for running work; 0 ends it at once "
        "(default \"30s\")\n";
  }
  return listing;
}

// One run of the program and everything it must leave behind. The tables fill it by position, so
// the order of the members matters; args leaves out the program's own name.
struct CommandCase {
  const char* what;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
};

// Names the case in test listings by what it checks.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }

// Holds no state: a case is one process run, so cases can be added or reordered freely.
class CommandTableTest : public testing::TestWithParam<CommandCase> {};

// EXPECT rather than ASSERT, so that a failing run shows its status and both streams together
// instead of stopping at the first difference.
TEST_P(CommandTableTest, OutputAndExitStatus) {
  const CommandCase& c = GetParam();
  const Outcome o = RunProgram(c.args);
  EXPECT_EQ(o.exit, c.exit) << c.what;
  EXPECT_EQ(o.out, c.out) << c.what;
  EXPECT_EQ(o.err, c.err) << c.what;
}

// The line a no-op word prints on standard output; the word comes back in double quotes, as in
// "warmup".
std::string NoOp(const std::string& word) {
  return "talvoro-node 0.1.0: \"" + word + "\" is a no-op in this build\n";
}

// Words are matched exactly: "Start" and "stat" get the usage text and status 1, just like no word
// at all. The no-op words and test-chat end with status 0 and must not look at what follows them,
// so even -h after warmup brings no listing.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandTableTest,
    testing::Values(
        CommandCase{"no command word", {}, 1, kUsage, ""},
        CommandCase{"empty command word", {""}, 1, kUsage, ""},
        CommandCase{"help flag is not a word", {"-h"}, 1, kUsage, ""},
        CommandCase{"help word", {"help"}, 1, kUsage, ""},
        CommandCase{"letter case matters", {"Start"}, 1, kUsage, ""},
        CommandCase{"no prefixes", {"stat"}, 1, kUsage, ""},
        CommandCase{"benchmark", {"benchmark"}, 0, NoOp("benchmark"), ""},
        CommandCase{"warmup", {"warmup"}, 0, NoOp("warmup"), ""},
        CommandCase{"test-job", {"test-job"}, 0, NoOp("test-job"), ""},
        CommandCase{"update, though not listed", {"update"}, 0, NoOp("update"), ""},
        CommandCase{"no-op words parse no flags", {"warmup", "--bogus", "-h"}, 0,
                    NoOp("warmup"), ""},
        CommandCase{"test-chat ignores its arguments", {"test-chat", "--x", "y", "-h"}, 0,
                    "test-chat: start the agent and send a realtime request from the API\n",
                    ""}));

// A flag error ends with status 2 and prints its message above the listing; a help flag ends with
// status 0 and prints the listing alone. Both use standard error. The message names an undefined
// flag with one dash and without its value, so --nope is reported as -nope and -v=1 as -v, while a
// syntax error quotes the argument as typed.
INSTANTIATE_TEST_SUITE_P(
    Flags, CommandTableTest,
    testing::Values(
        CommandCase{"start, undefined flag", {"start", "--nope"}, 2, "",
                    "flag provided but not defined: -nope\n" + Listing("start")},
        CommandCase{"status, undefined flag with value", {"status", "-v=1"}, 2, "",
                    "flag provided but not defined: -v\n" + Listing("status")},
        CommandCase{"start, bad syntax", {"start", "---config"}, 2, "",
                    "bad flag syntax: ---config\n" + Listing("start")},
        CommandCase{"status, bad syntax", {"status", "-=x"}, 2, "",
                    "bad flag syntax: -=x\n" + Listing("status")},
        CommandCase{"start, missing argument", {"start", "--config"}, 2, "",
                    "flag needs an argument: -config\n" + Listing("start")},
        CommandCase{"status, missing argument", {"status", "-config"}, 2, "",
                    "flag needs an argument: -config\n" + Listing("status")},
        CommandCase{"start -h", {"start", "-h"}, 0, "", Listing("start")},
        CommandCase{"start with a stop timeout that is no duration",
                    {"start", "--stop-timeout", "5x"}, 2, "",
                    "invalid value \"5x\" for flag -stop-timeout: invalid duration\n" +
                        Listing("start")},
        CommandCase{"start --help", {"start", "--help"}, 0, "", Listing("start")},
        CommandCase{"status -help", {"status", "-help"}, 0, "", Listing("status")},
        CommandCase{"status --h after a good flag", {"status", "--config", "x.yaml", "--h"}, 0,
                    "", Listing("status")}));

class ConfigFileTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for every test, so files written by one test are not
  // seen by the next.
  TempDir dir_;
};

TEST_F(ConfigFileTest, MissingFileIsOneFatalLine) {
  const std::string missing = (dir_.path() / "absent.yaml").string();
  // Both commands load the file before doing anything else that prints, so they share one expected
  // line.
  for (const char* command : {"status", "start"}) {
    const Outcome o = RunProgram({command, "--config", missing});
    EXPECT_EQ(o.exit, 1) << command;
    EXPECT_EQ(o.out, "") << command;
    // regex_match has to cover the whole of standard error, which rules out a second line. The
    // system's reason after the path is left open, as long as it holds no line feed.
    EXPECT_TRUE(std::regex_match(o.err, std::regex(kStamp + "open " + missing + ": [^\n]+\n")))
        << command << ": " << o.err;
  }
}

// The name is printed quoted and escaped, the id and address bare, and the modes between brackets
// with a space between them. A missing list of modes looks the same as an empty one. As the whole
// output is compared, the first case also shows that neither the node key nor the realtime key is
// printed.
TEST_F(ConfigFileTest, StatusLine) {
  const struct {
    const char* what;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"name with a quote and a line feed stays on one line",
       "node:\n"
       "    name: \"say \\\"hi\\\"\\nthere\"\n"
       "    apiUrl: http://127.0.0.1:9\n"
       "    nodeId: n-42\n"
       "    nodeKey: " + std::string(kNodeKey) + "\n"
       "    modes:\n"
       "        - grid\n"
       "        - realtime\n"
       "realtime:\n"
       "    apiKey: " + std::string(kRealtimeAPIKey) + "\n",
       "node \"say \\\"hi\\\"\\nthere\" id=n-42 api=http://127.0.0.1:9 modes=[grid realtime]\n"},
      {"no modes at all", "node:\n    name: box\n    nodeId: n-1\n    apiUrl: https://api.example\n",
       "node \"box\" id=n-1 api=https://api.example modes=[]\n"},
      {"empty list of modes", "node:\n    name: box\n    modes: []\n",
       "node \"box\" id= api= modes=[]\n"},
      {"empty file", "", "node \"\" id= api= modes=[]\n"},
  };
  // The cases share one file name, so each run has to finish before the next file is written.
  for (const auto& c : cases) {
    const std::string path = dir_.Write("node.yaml", c.yaml);
    const Outcome o = RunProgram({"status", "--config", path});
    EXPECT_EQ(o.exit, 0) << c.what;
    EXPECT_EQ(o.out, c.want) << c.what;
    EXPECT_EQ(o.err, "") << c.what;
  }
}

// Flag parsing stops at the first word that is not a flag. After "extra", --nope is no error and
// -h asks for no help.
TEST_F(ConfigFileTest, StatusIgnoresWordsAfterTheFlags) {
  const std::string path = dir_.Write("node.yaml", "node:\n    name: box\n    modes: [grid]\n");
  const Outcome o = RunProgram({"status", "-config=" + path, "extra", "--nope", "-h"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "node \"box\" id= api= modes=[grid]\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(ConfigFileTest, DefaultPathIsInTheCurrentDirectory) {
  dir_.Write("talvoro-node.yaml", "node:\n    name: here\n    nodeId: n-7\n");
  // The second argument is the directory the program runs in; without --config it looks there for
  // talvoro-node.yaml.
  const Outcome o = RunProgram({"status"}, dir_.path());
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "node \"here\" id=n-7 api= modes=[]\n");
}

// The reader of standard output went away: the write fails and is ignored,
// and the program still ends with its own status instead of a signal.
TEST(OutputTest, ClosedStandardOutputIsIgnored) {
  // One command that succeeds and one that fails, because the lost output must change neither
  // status.
  const struct {
    std::vector<std::string> args;
    int exit;
  } cases[] = {{{"update"}, 0}, {{}, 1}};
  for (const auto& c : cases) {
    int out[2];
    // O_CLOEXEC keeps the pipe's own descriptors from staying open across an exec. A read end left
    // open in the program would count as a reader, and the write would then succeed.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    // The read end is already closed here, so the first write has no reader. By default that
    // raises SIGPIPE, which would kill the program before it could return its status.
    Program program({.args = c.args, .stdout_fd = out[1]});
    ::close(out[1]);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.Wait(30s), c.exit);
    // Zero means that the program ended by itself and was not killed by SIGPIPE.
    EXPECT_EQ(program.term_signal(), 0);
    EXPECT_EQ(program.Err(), "");
  }
}

// start against an address where nothing listens: the loop logs the failed
// connection and carries on. The program is killed once the first line is in.
TEST_F(ConfigFileTest, StartLogsFailedConnectionAndKeepsRunning) {
  // Port 1 on loopback: nothing listens there, so every dial is refused.
  const std::string path = dir_.Write(
      "node.yaml", "node:\n    name: box\n    apiUrl: http://127.0.0.1:1\n    nodeId: n-1\n"
                   "    maxConcurrentJobs: -3\n");
  // The file also holds a negative maxConcurrentJobs, which must not keep start from reaching its
  // connection loop.
  Program node({.args = {"start", "--config", path}});
  ASSERT_TRUE(node.started());
  // Until the failed connection's line (the start-up sweep may note first
  // that this machine's engine does not answer).
  Eventually(
      [&] {
        // Err() may catch the line half written. Waiting for the line feed after "agent stopped"
        // makes sure the pattern below sees the complete line.
        const std::string err = node.Err();
        const size_t at = err.find("agent stopped");
        return at != std::string::npos && err.find('\n', at) != std::string::npos;
      },
      30s);
  // Asked before Stop, because afterwards the answer would say nothing about how the program took
  // the failed connection.
  const bool still_running = node.Running();
  node.Stop();
  const std::string got = node.Err();

  EXPECT_TRUE(still_running);
  // After the start-up sweep's note where this machine's engine does not
  // answer, the first line is the failed connection's.
  std::string lines = got;
  // Whether this line appears depends on the machine running the test, so it is accepted but not
  // required.
  if (std::regex_search(lines, std::regex("^" + kStamp + "start-up sweep skipped: "))) {
    lines = lines.substr(lines.find('\n') + 1);
  }
  // Without a line feed, find returns npos, and adding 1 wraps it to 0; first_line is then empty
  // and the match below fails.
  const std::string first_line = lines.substr(0, lines.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(
      first_line, std::regex(kStamp + "agent stopped: dial: [^\n]* \u2014 reconnecting in 5s\n")))
      << got;
  EXPECT_EQ(node.Out(), "");
}

// start against a server: the greeting on every connection, the server's
// refusal logged, and the next connection after the 5-second pause, for as
// long as the program runs. The node key never reaches the log.
TEST_F(ConfigFileTest, StartGreetsAndReconnectsAfterTheServerRefusesIt) {
  // Started before the file is written, because the file needs the server's address.
  auto server = talvoro::testing::ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string path = dir_.Write(
      "node.yaml", "node:\n    name: box\n    apiUrl: " + (*server)->HTTPBase() +
                       "\n    nodeId: n-1\n    nodeKey: " + std::string(kNodeKey) + "\n"
                       "    modes: [grid, realtime]\n");
  Running node({"start", "--config", path});
  ASSERT_TRUE(node.started());

  std::vector<nlohmann::json> hellos;
  // A steady clock, so that setting the system time during the test cannot change the measured
  // pause.
  std::chrono::steady_clock::time_point refused_at;
  for (std::size_t i = 0; i < 2; ++i) {
    // The 20 seconds have to cover the 5-second pause before the second connection as well as the
    // dial itself.
    auto peer = (*server)->WaitForPeer(i, 20s);
    ASSERT_TRUE(peer) << "connection " << i;
    if (i == 1) {
      // Measured from the refusal: the pause alone is 5 s.
      EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 4500ms);
    }
    // The file gives the base address alone; the node adds this path.
    EXPECT_EQ(peer->Target(), "/ws/nodes");
    ASSERT_TRUE(peer->WaitForMessages(1, 10s));
    const std::string text = peer->Messages()[0].data;
    // Has to be an ASSERT, since back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // With exceptions turned off, text that is not JSON becomes a discarded value, which the
    // is_object check below then reports.
    hellos.push_back(nlohmann::json::parse(text, nullptr, false));
    if (i == 0) {
      // Taken before the refusal is sent, so the time measured on the second turn includes the
      // whole pause. With a pause of 5000 ms, the limit of 4500 ms leaves 500 ms to spare.
      refused_at = std::chrono::steady_clock::now();
      // The server's reason is logged on the one line, whatever it holds.
      peer->SendText(R"({"type":"hello.rejected","reason":"unknown node\n2026/01/01 00:00:00 forged"})");
      // The node has to give up the refused connection itself; the test never closes it.
      EXPECT_TRUE(peer->WaitForClosed(5s));
    }
  }
  for (const auto& hello : hellos) {
    ASSERT_TRUE(hello.is_object());
    EXPECT_EQ(hello["type"], "node.hello");
    EXPECT_EQ(hello["agentVersion"], "0.1.0");
    EXPECT_EQ(hello["nodeId"], "n-1");
    EXPECT_EQ(hello["nodeKey"], std::string(kNodeKey));
    // Realtime is off, so "realtime" is not advertised.
    EXPECT_EQ(hello["capabilities"]["modes"], nlohmann::json::array({"grid"}));
    // With no models the member is still sent, as an empty list.
    EXPECT_EQ(hello["capabilities"]["loadedModels"], nlohmann::json::array());
  }

  // The node logs "connected" only after its greeting went out, so the line
  // of the second connection may still be on its way.
  const std::regex want(kStamp + "connected as node n-1\n" + kStamp +
                        "agent stopped: hello rejected: unknown node\\\\n2026/01/01 00:00:00 forged "
                        "\u2014 reconnecting in 5s\n" +
                        kStamp + "connected as node n-1\n");
  std::string log;
  // The assignment inside the call keeps the text that was last searched, so a failure below can
  // show it.
  Eventually([&] { return std::regex_search(log = node.Output(), want); }, 10s);
  node.Stop();
  // The pattern spans three lines in a row. Its four backslashes match a single one in the log:
  // the line feed in the server's reason is written as a backslash and an n, so the forged date
  // stays in the middle of a line and cannot pass for an entry.
  EXPECT_TRUE(std::regex_search(log, want)) << log;
  // The greetings checked above did carry the key, so the node held it and still kept it out of
  // its output.
  EXPECT_EQ(log.find(kNodeKey), std::string::npos) << log;
}

}  // namespace
