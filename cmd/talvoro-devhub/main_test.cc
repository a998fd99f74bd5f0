// Runs the built talvoro-devhub program the way the demo script does: reads
// the address it prints, talks to it, stops it with SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"
#include "tests/support/program.h"
#include "tests/support/secrets.h"

namespace talvoro::devhub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using talvoro::testing::Program;

// The built talvoro-devhub with args and env ("NAME=value" entries); the
// DEVHUB_* variables of the test's own environment are not passed on.
std::unique_ptr<Program> Devhub(const std::vector<std::string>& args,
                                const std::vector<std::string>& env) {
  talvoro::testing::EnvChanges changes;
  for (const std::string& e : env) {
    // Splits at the first "=", so a value may itself contain one: "A=b=c" becomes the name "A" and
    // the value "b=c".
    const std::size_t eq = e.find('=');
    changes.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return std::make_unique<Program>(talvoro::testing::ProgramOptions{
      .program = talvoro::testing::BuiltProgram("talvoro-devhub"), .args = args, .env = changes});
}

// Waits for the end (10 s at most); the exit status, or -1.
int Wait(Program& p) { return p.Wait(10s).value_or(-1); }

int PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// Goes through sign-in and registration once for each way of giving the password, then stops the
// program and searches its log for the three secrets that were in use.
TEST(DevhubProgramTest, ServesUntilSIGTERMAndNeverLogsASecret) {
  const std::string password(talvoro::testing::kOwnerPassword);
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  const fs::path password_file = fs::temp_directory_path() / ("devhub-pw-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // program starts. The newline must be cut off by the program, or the sign-in below would fail.
  std::ofstream(password_file) << password << "\n";

  // The password from the environment, then from a file.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> ways = {
      {{"serve", "--listen", "127.0.0.1:0"},
       {"DEVHUB_EMAIL=owner@example.net", "DEVHUB_PASSWORD=" + password}},
      {{"serve", "--listen=127.0.0.1:0", "--email", "owner@example.net", "--password-file",
        password_file.string()},
       {}},
  };
  for (const auto& [args, env] : ways) {
    auto hub = Devhub(args, env);
    // The program prints its address after the hub has started, so having this line means that
    // requests can be sent without further waiting.
    const std::string url = hub->FirstLine(10s);
    ASSERT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+")) << hub->Err();
    const int port = PortOf(url);

    const testing::Reply login = testing::PostJSON(
        port, "/api/auth/login", json{{"email", "owner@example.net"}, {"password", password}}.dump());
    // Ends the test here on failure, because the steps below need the token from this answer.
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = json::parse(login.body)["accessToken"];
    talvoro::testing::RegisterSecret("access token", token);
    const testing::Reply reg = testing::PostJSON(port, "/api/nodes/register", R"({"name":"n"})",
                                                 {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(reg.status, 201) << reg.body;
    const json node = json::parse(reg.body);
    // The default keeps a reply without a key from throwing at this point.
    talvoro::testing::RegisterSecret("node key", node.value("nodeKey", "no key given"));

    hub->Signal(SIGTERM);
    EXPECT_EQ(Wait(*hub), 0);
    // Read after the program has ended, so that lines written while it stops are searched too.
    const std::string log = hub->Err();
    // Shows that the log really holds this run's output; with an empty log the checks below would
    // pass without proving anything.
    EXPECT_THAT(log, HasSubstr("registered node " + node["nodeId"].get<std::string>()));
    for (const std::string& secret : {password, token, node["nodeKey"].get<std::string>()}) {
      EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
  }
  fs::remove(password_file);
}

TEST(DevhubProgramTest, ChatBackendServesUntilSIGINT) {
  // "m7" is passed in so that finding it in the reply shows that --model reached the server. The
  // quotes in the check below match it as a whole JSON string.
  auto backend = Devhub({"chat-backend", "--listen", "127.0.0.1:0", "--model", "m7"}, {});
  const std::string url = backend->FirstLine(10s);
  ASSERT_FALSE(url.empty()) << backend->Err();
  const testing::Reply models = testing::Get(PortOf(url), "/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_THAT(models.body, HasSubstr("\"m7\""));
  // The hub test uses SIGTERM; this one covers the other signal that RunUntilSignal handles, also
  // with exit status 0.
  backend->Signal(SIGINT);
  EXPECT_EQ(Wait(*backend), 0);
}

TEST(DevhubProgramTest, FailsWithAClearSentence) {
  // Keeps a port occupied for the "Address already in use" cases, so it has to stay alive until
  // the loop is done.
  auto holder = Devhub({"chat-backend", "--listen", "127.0.0.1:0"}, {});
  const std::string taken = holder->FirstLine(10s).substr(std::string("http://").size());
  ASSERT_FALSE(taken.empty());

  // A complete account, so that the cases using it get past the account check and fail for the
  // reason they are about.
  const std::vector<std::string> account = {"DEVHUB_EMAIL=a@b.c", "DEVHUB_PASSWORD=pw"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Status 1 comes from checks the commands make themselves, 2 from a flag that the parser
    // doesn't know.
    int status;
    // A part of the expected error output. The password file case sets no DEVHUB_PASSWORD and
    // still expects the file message, since the file is read before the account is checked.
    std::string message;
  } cases[] = {
      {{"serve", "--listen", "127.0.0.1:0"}, {}, 1, "no account: set DEVHUB_EMAIL and DEVHUB_PASSWORD"},
      {{"serve", "--listen", "127.0.0.1:0"}, {"DEVHUB_EMAIL=a@b.c"}, 1, "no account"},
      {{"serve", "--listen", taken}, account, 1, "listen " + taken + ": Address already in use"},
      {{"serve", "--listen", "127.0.0.1"}, account, 1, "expected host:port"},
      {{"serve", "--password-file", "/nonexistent/pw"}, {"DEVHUB_EMAIL=a@b.c"}, 1, "password file: "},
      {{"chat-backend", "--listen", taken}, {}, 1, "Address already in use"},
      {{"chat-backend", "--token-delay-ms", "soon"}, {}, 1, "--token-delay-ms must be"},
      {{"serve", "--no-such-flag"}, account, 2, "flag provided but not defined: -no-such-flag"},
  };
  for (const auto& c : cases) {
    auto p = Devhub(c.args, c.env);
    // A program that wrongly keeps serving is caught here too: Wait then gives -1, which matches
    // no expected status.
    EXPECT_EQ(Wait(*p), c.status) << c.message;
    EXPECT_THAT(p->Err(), HasSubstr(c.message));
  }

  // With no command the usage text goes to standard output, where FirstLine can still read it
  // after the exit, but the status is 1.
  auto usage = Devhub({}, {});
  EXPECT_EQ(Wait(*usage), 1);
  EXPECT_THAT(usage->FirstLine(10s), HasSubstr("talvoro-devhub"));
}

}  // namespace
}  // namespace talvoro::devhub
