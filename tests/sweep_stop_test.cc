// The built `talvoro-node start` stopped while its start-up sweep waits on a
// slow engine (the fake `docker` of tests/support): the stop does not wait
// for the engine, and the service manager (a NOTIFY_SOCKET of the test's
// own) hears READY before STOPPING and nothing after it. And the docker
// that --docker names is the one the sweep runs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/notify_socket.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/search_path.h"

namespace {

namespace fs = std::filesystem;
using talvoro::testing::Eventually;
using talvoro::testing::NotifySocket;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
using std::chrono::milliseconds;

TEST(SweepStopTest, StopDuringASlowSweep) {
  const struct {
    const char* what;
    std::vector<int> signals;
    const char* first_line;
    bool watchdog;  // pings every 100 ms asked for
  } cases[] = {
      {"SIGTERM",
       {SIGTERM},
       "stopping on SIGTERM: taking no new work, waiting up to 30s for 0 jobs and 0 chats",
       false},
      {"SIGINT twice",
       {SIGINT, SIGINT},
       "stopping on SIGINT: taking no new work, waiting up to 30s for 0 jobs and 0 chats",
       false},
      {"SIGTERM with the watchdog",
       {SIGTERM},
       "stopping on SIGTERM: taking no new work, waiting up to 30s for 0 jobs and 0 chats",
       true},
  };
  const fs::path fake = talvoro::testing::FakeDockerDir();
  ASSERT_TRUE(fs::exists(fake / "docker")) << "the fake docker is not built in " << fake;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    NotifySocket sock(dir.path() / "notify");
    ASSERT_TRUE(sock.ok());
    const fs::path docker_log = dir.path() / "docker.log";
    // Nothing listens there: the stop comes before any dial.
    const std::string config =
        dir.Write("talvoro-node.yaml",
                  "node:\n    name: box\n    apiUrl: http://127.0.0.1:9\n    nodeId: node-s\n"
                  "    nodeKey: key\n    modes: [grid]\n    workingDir: " +
                      (dir.path() / "work").string() + "\n");
    talvoro::testing::EnvChanges env = {
        {"PATH", talvoro::testing::FakeDockerSearchPath()},
        {"FAKE_DOCKER_SLOW", "ps=120"},
        {"FAKE_DOCKER_LOG", docker_log.string()},
        {"FAKE_DOCKER_STATE", (dir.path() / "engine").string()},
        {"NOTIFY_SOCKET", sock.path()}};
    if (c.watchdog) env.emplace_back("WATCHDOG_USEC", "300000");
    Running node({"start", "--config", config}, std::nullopt, env);
    ASSERT_TRUE(node.started());
    // The sweep's `ps` runs.
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(docker_log);
      std::string line;
      return std::getline(in, line) && line.rfind("[\"ps\"", 0) == 0;
    }));

    for (int sig : c.signals) node.Signal(sig);
    // Far less than the engine's answer or the sweep's bound.
    EXPECT_EQ(node.Wait(milliseconds(10000)), 0) << node.Output();

    // The stop's usual lines, a second signal's when it came before the end.
    std::vector<std::string> lines;
    for (const auto& m : node.Log()) {
      if (m != "stopping on a second signal (SIGINT): ending running work now") lines.push_back(m);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{c.first_line, "stopped"})) << node.Output();
    // READY first, STOPPING last, and only watchdog pings between them.
    std::vector<std::string> notices;
    for (const auto& n : sock.Received()) {
      if (n != "WATCHDOG=1" || notices.size() != 1) notices.push_back(n);
    }
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "READY=1",
                           "STOPPING=1\nSTATUS=Stopping: waiting up to 30s for running work"}));
  }
}

// --docker names the program by its absolute path: the sweep runs it,
// though no docker is on PATH; a relative path is a flag error.
TEST(SweepStopTest, DockerFlagNamesTheProgram) {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  const fs::path fake =
      fs::absolute(std::string(bin != nullptr ? bin : ".") + "/tests/fake-docker/docker");
  ASSERT_TRUE(fs::exists(fake)) << "the fake docker is not built: " << fake;
  TempDir dir;
  const fs::path docker_log = dir.path() / "docker.log";
  const std::string config =
      dir.Write("talvoro-node.yaml",
                "node:\n    name: box\n    apiUrl: http://127.0.0.1:9\n    nodeId: node-d\n"
                "    nodeKey: key\n    modes: [grid]\n    workingDir: " +
                    (dir.path() / "work").string() + "\n");
  // (No docker in /usr/bin or /bin; a machine's own may be elsewhere.)
  const talvoro::testing::EnvChanges env = {
      {"PATH", "/usr/bin:/bin"},
      {"FAKE_DOCKER_LOG", docker_log.string()},
      {"FAKE_DOCKER_STATE", (dir.path() / "engine").string()}};

  {
    Running node({"start", "--config", config, "--docker", fake.string()}, std::nullopt, env);
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(docker_log);
      std::string line;
      return std::getline(in, line) && line.rfind("[\"ps\"", 0) == 0;
    })) << node.Output();
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(milliseconds(10000)), 0) << node.Output();
  }

  const auto relative = talvoro::testing::RunProgram(
      {"start", "--config", config, "--docker", "tests/fake-docker/docker"}, std::nullopt, env);
  EXPECT_EQ(relative.exit, 2);
  EXPECT_EQ(relative.err.rfind("invalid value \"tests/fake-docker/docker\" for flag -docker: "
                               "not an absolute path\nUsage of start:\n",
                               0),
            0u)
      << relative.err;
}

}  // namespace
