// The check that no secret shows up in the suite's output: that it finds
// one where it is, that the record it reads is really written, and that it
// notices a test that could run after it.
#include "tests/security/output_scan.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/program.h"
#include "tests/support/secrets.h"

namespace talvoro::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::HasSubstr;

// The temporary stream is closed at the end of the statement, so the file is complete before a
// scan reads it.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that does not exist yet reads as empty, which lets the wait for the .stderr record simply
// try again.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OutputScanTest, FindsEverySecretWithItsPlace) {
  testing::TempDir dir;
  const std::string key(testing::kNodeKey), password(testing::kOwnerPassword);
  Write(dir.path() / "a_test.11.out",
        "=== Suite.First: talvoro-node stderr\n"
        "2024/01/01 10:00:00 connected\n"
        "=== Suite.Second: log\n"
        "line one\n"
        "key=" + key + " and again " + key + "\n");
  Write(dir.path() / "b_test.12.stderr",
        "=== test Suite.Third\n"
        "quoted \"" + password + "\"\n");
  Write(dir.path() / "c_test.13.out", "=== Suite.Clean: log\nnothing to see\n");
  // A secret a test registered: the hub's own random key.
  Write(dir.path() / "c_test.13.secrets", "issued key\t" "6b65792d3432" "6b65792d3432\n");
  Write(dir.path() / "c_test.13.stderr", "issued key-42key-42 went out\n");

  auto registered = RegisteredSecrets(dir.path());
  ASSERT_TRUE(registered) << registered.error().message();
  ASSERT_EQ(registered->size(), 1u);
  EXPECT_EQ((*registered)[0].what, "issued key");
  EXPECT_EQ((*registered)[0].value, "key-42key-42");

  // ScanOutput knows only the list it is given, so the registered secret has to be added to the
  // fixed ones.
  std::vector<Secret> secrets = FixedSecrets();
  secrets.insert(secrets.end(), registered->begin(), registered->end());
  auto report = ScanOutput(dir.path(), secrets);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->files, 4u);  // the .secrets file is not output
  EXPECT_THAT(report->finds,
              ElementsAre(FieldsAre("a_test.11.out", 5u, "Suite.Second: log", "node key"),
                          FieldsAre("a_test.11.out", 5u, "Suite.Second: log", "node key"),
                          FieldsAre("b_test.12.stderr", 2u, "test Suite.Third", "owner password"),
                          FieldsAre("c_test.13.stderr", 1u, "", "issued key")));
}

TEST(OutputScanTest, MalformedRegistrationIsAnError) {
  testing::TempDir dir;
  // Decoding stops at the "n", leaving no bytes for seven characters, so the length comparison
  // fails and the whole call returns an error.
  Write(dir.path() / "x.1.secrets", "what\tnot-hex\n");
  EXPECT_FALSE(RegisteredSecrets(dir.path()));
}

TEST(OutputScanTest, NoticesTestsThatMayRunAfterTheCheck) {
  const auto listing = nlohmann::json::parse(R"({"tests":[
    {"name":"security.output_record","properties":[{"name":"FIXTURES_SETUP","value":["captured_output"]}]},
    {"name":"check","properties":[{"name":"FIXTURES_CLEANUP","value":["captured_output","image"]}]},
    {"name":"other.check","properties":[{"name":"FIXTURES_CLEANUP","value":["captured_output"]}]},
    {"name":"unit.a","properties":[{"name":"FIXTURES_REQUIRED","value":["captured_output"]}]},
    {"name":"engine.b","properties":[{"name":"FIXTURES_REQUIRED","value":["image"]}]},
    {"name":"image","properties":[{"name":"FIXTURES_SETUP","value":["image"]},
                                  {"name":"FIXTURES_REQUIRED","value":["captured_output"]}]},
    {"name":"e2e.forgotten","properties":[{"name":"LABELS","value":["e2e"]}]},
    {"name":"other.fixture","properties":[{"name":"FIXTURES_REQUIRED","value":["database"]}]},
    {"name":"bare"}
  ]})");
  // The check cleans up captured_output and image, and requires nothing. engine.b is covered
  // through image alone, and other.check through its own clean-up of captured_output. LABELS is
  // not a fixture property, database is not a fixture the check follows, and bare has no
  // properties, so these three remain, in listing order.
  EXPECT_THAT(TestsOutsideTheCheck(listing, "check"),
              ElementsAre("e2e.forgotten", "other.fixture", "bare"));
}

// The check run inside a fixture of its own (the Windows build's Wine
// prefix): that fixture's set-up and clean-up frame it; a test that merely
// requires it may still run after the check.
TEST(OutputScanTest, TheFixtureTheCheckRunsInFramesIt) {
  const auto listing = nlohmann::json::parse(R"({"tests":[
    {"name":"prefix","properties":[{"name":"FIXTURES_SETUP","value":["wine"]}]},
    {"name":"reset","properties":[{"name":"FIXTURES_SETUP","value":["captured_output"]},
                                  {"name":"FIXTURES_REQUIRED","value":["wine"]}]},
    {"name":"check","properties":[{"name":"FIXTURES_CLEANUP","value":["captured_output"]},
                                  {"name":"FIXTURES_REQUIRED","value":["wine"]}]},
    {"name":"unit.a","properties":[{"name":"FIXTURES_REQUIRED","value":["captured_output"]}]},
    {"name":"wine.only","properties":[{"name":"FIXTURES_REQUIRED","value":["wine"]}]},
    {"name":"other.cleanup","properties":[{"name":"FIXTURES_CLEANUP","value":["database"]}]},
    {"name":"prefix_removed","properties":[{"name":"FIXTURES_CLEANUP","value":["wine"]}]}
  ]})");
  // Here the check cleans up captured_output and runs in wine. prefix and prefix_removed are
  // covered because they set up and clean up wine; wine.only just requires it and is reported.
  // other.cleanup shows that cleaning up a fixture is not enough by itself: it has to be one of
  // the check's.
  EXPECT_THAT(TestsOutsideTheCheck(listing, "check"), ElementsAre("wine.only", "other.cleanup"));
}

// The record this suite's check reads is written: by the helpers, by this
// program's own standard error, and for the programs the tests run.
TEST(OutputRecordTest, CapturedOutputReachesTheRecord) {
  const char* dir = std::getenv(testing::kOutputDirVariable);
  if (dir == nullptr || *dir == '\0') {
    GTEST_SKIP() << testing::kOutputDirVariable << " is not set (the test presets set it)";
  }
  // Has to match the name under which the recording side writes: program name and process id, with
  // .out or .stderr added below.
  const std::string stem = std::string(dir) + "/" + program_invocation_short_name + "." +
                           std::to_string(::getpid());
  // The process id makes the texts specific to this run, so a match below cannot come from another
  // test's output.
  const std::string tag = "record-check-" + std::to_string(::getpid());

  // Three routes into the record are exercised: the helper and the program run land in the .out
  // file, this process's own standard error in the .stderr file.
  testing::RecordOutput("helper", tag + "-helper");
  std::fprintf(stderr, "%s-stderr\n", tag.c_str());
  std::fflush(stderr);
  // An unknown command needs no server or configuration and still prints the version and usage.
  // The tag in its name makes the header of this run recognisable in the record.
  const testing::Outcome o = testing::RunProgram({"no-such-command-" + tag});
  EXPECT_EQ(o.exit, 1);

  // Read once, without waiting: both texts have to be in the file by the time RecordOutput and
  // RunProgram return.
  const std::string out = Slurp(stem + ".out");
  EXPECT_THAT(out, HasSubstr("=== OutputRecordTest.CapturedOutputReachesTheRecord: helper\n" +
                             tag + "-helper\n"));
  EXPECT_THAT(out, HasSubstr(": talvoro-node no-such-command-" + tag + " stdout\n"
                             "talvoro-node 0.1.0\nusage: "));
  // tee writes the file a moment later.
  std::string err;
  // Polls every 20 ms and leaves as soon as the tagged line is there. After 30 s it gives up
  // without failing; the expectations below then fail and show what was last read.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    err = Slurp(stem + ".stderr");
    if (err.find(tag + "-stderr\n") != std::string::npos) break;
  }
  // This header begins with "=== " as well, so ScanOutput can label a find in a .stderr file with
  // the test that was running.
  EXPECT_THAT(err, HasSubstr("=== test OutputRecordTest.CapturedOutputReachesTheRecord\n"));
  EXPECT_THAT(err, HasSubstr(tag + "-stderr\n"));
}

}  // namespace
}  // namespace talvoro::security
