// A job id names the job's directory inside node.workingDir. Ids that would
// lead anywhere else are refused by the running program before anything is
// made or run: nothing appears outside the working directory, and `docker`
// is never started for them. (The runner's own tests go through every rule;
// this is the whole program, with a relative working directory and ids as
// the server may spell them in JSON.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/support/api_server_double.h"
#include "tests/support/secrets.h"
#include "tests/support/search_path.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvoro::testing::ReadAll;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
namespace td = talvoro::testing;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(JobIdTest, IdsThatLeaveTheWorkingDirectoryAreRefused) {
  TempDir root;
  const fs::path node_dir = root.path() / "node";
  const fs::path bin_dir = root.path() / "bin";
  const fs::path docker_log = root.path() / "docker.log";
  fs::create_directories(node_dir);
  fs::create_directories(bin_dir);
  // `docker`: notes its arguments, then plays the worker (tests/support).
  const char* build = std::getenv("TALVORO_TEST_BIN_DIR");
  ASSERT_NE(build, nullptr) << "run through ctest (TALVORO_TEST_BIN_DIR)";
  const fs::path fake = fs::path(build) / "tests" / "fake-docker" / "docker";
  std::ofstream(bin_dir / "docker") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << docker_log.string()
                                    << "'\nexec '" << fake.string() << "' \"$@\"\n";
  fs::permissions(bin_dir / "docker", fs::perms::owner_all);

  auto server = td::ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  std::ofstream(node_dir / "node.yaml")
      << "node:\n    name: ids\n    apiUrl: " << (*server)->HTTPBase()
      << "\n    nodeId: n-1\n    nodeKey: " << td::kNodeKey
      << "\n    maxConcurrentJobs: 1\n    workingDir: work\n";
  // The shell script runs only builtins and the fake by its full path.
  Running node({"start", "--config", "node.yaml"}, node_dir,
               {{"PATH", td::TestSearchPath({bin_dir})}});
  ASSERT_TRUE(node.started());
  auto peer = (*server)->WaitForPeer(0, 30s);
  ASSERT_TRUE(peer) << node.Output();
  ASSERT_TRUE(peer->WaitForMessages(1, 30s));

  // Each id as it stands in the message's JSON text, and as decoded.
  const std::string absolute = (root.path() / "abs-escape").string();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"("../escape")", "../escape"},
      {R"("\u002e\u002e\u002fescape-by-escapes")", "../escape-by-escapes"},
      {R"("..")", ".."},
      {R"(".")", "."},
      {R"("sub/../../escape")", "sub/../../escape"},
      {json(absolute).dump(), absolute},
      {R"("..\\escape")", "..\\escape"},
      {R"("C:escape")", "C:escape"},
      {R"("job\u0000/../../escape")", std::string("job\0/../../escape", 17)},
      {R"("")", ""},
  };
  // Looks like an escape, but is one plain name: it stays inside.
  const std::string inside = "%2e%2e%2fstays-inside";
  for (const auto& [text, id] : refused) {
    peer->SendText(R"({"type":"job.assign","job":{"type":"echo.v1","id":)" + text + "}}");
  }
  peer->SendText(R"({"type":"job.assign","job":{"type":"echo.v1","id":")" + inside + R"("}})");

  // One slot: every refusal comes before the last job's end.
  std::map<std::string, std::vector<std::string>> trace;  // id -> "type: error"
  for (size_t seen = 1; peer->WaitForMessages(seen + 1, 60s); ++seen) {
    const json m = json::parse(peer->Messages()[seen].data);
    std::string entry = m.value("type", "");
    if (m.contains("errorMessage")) entry += ": " + m.value("errorMessage", "");
    trace[m.value("jobId", "")].push_back(entry);
    if (m.value("jobId", "") == inside && entry != "job.accepted" && entry != "job.started") break;
  }
  // The job's directory goes after its last message.
  const fs::path work = node_dir / "work";
  std::error_code ec;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !fs::is_empty(work, ec) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  node.Stop();

  for (const auto& [text, id] : refused) {
    ASSERT_EQ(trace[id].size(), 1u) << text;
    EXPECT_THAT(trace[id][0], StartsWith("job.failed: invalid job id: ")) << text;
  }
  EXPECT_THAT(trace[inside], ElementsAre("job.accepted", "job.started", "job.completed"));

  // docker ran one container, for the job inside (the start-up sweep only
  // lists them); nothing was made anywhere else.
  const std::string log = ReadAll(docker_log);
  std::size_t runs = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) runs += line.rfind("run ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(runs, 1u) << log;
  EXPECT_NE(log.find("-v " + (node_dir / "work" / inside).string() + ":/job "), std::string::npos)
      << log;
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    entries.insert(fs::relative(e.path(), root.path()).string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"bin", "bin/docker", "docker.log", "node",
                                            "node/node.yaml", "node/work"}));
}

}  // namespace
