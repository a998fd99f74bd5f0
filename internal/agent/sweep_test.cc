// The start-up sweep against the fake `docker` of tests/support, whose
// engine is a table of containers in a directory: a busy engine with
// hundreds of containers, an engine that refuses the removal, answers slowly
// or names containers it was not asked about, and a stop in the middle.
#include "internal/agent/sweep.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_test_util.h"
#include "internal/agent/containers.h"
#include "internal/json/json.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/search_path.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;

std::string Hex12(unsigned long long n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012llx", n);
  return buf;
}

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path fake = talvoro::testing::FakeDockerDir();
    ASSERT_TRUE(fs::exists(fake / "docker")) << "the fake docker is not built in " << fake;
    env_.Set("PATH", talvoro::testing::FakeDockerSearchPath());
    env_.Set("FAKE_DOCKER_STATE", engine().string());
    env_.Set("FAKE_DOCKER_LOG", (tmp_.path() / "docker.log").string());
    env_.Unset("FAKE_DOCKER_SLOW");
    env_.Unset("FAKE_DOCKER_DENY");
    fs::create_directories(engine());
    fs::create_directories(work());
    ASSERT_TRUE(log_.ok());
  }

  fs::path engine() const { return tmp_.path() / "engine"; }
  fs::path work() const { return tmp_.path() / "work"; }

  // A container stored under id whose inspection names engine_id and shows
  // one mount; padding makes the whole inspection as large as a real one
  // (environment, labels, network settings: 5-10 KB).
  void Container(const std::string& id, const std::string& engine_id, const std::string& source,
                 const std::string& destination, size_t padding = 0) {
    std::ofstream(engine() / (id + ".json"))
        << json::Write({{"Id", engine_id},
                        {"Config", {{"Env", {std::string(padding, 'x')}}}},
                        {"Mounts",
                         {{{"Type", "bind"}, {"Source", source}, {"Destination", destination}}}}});
  }

  std::set<std::string> Left() const {
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator(engine())) ids.insert(e.path().stem().string());
    return ids;
  }

  // The engine commands run, one argument vector (as JSON) a line.
  std::vector<std::string> Commands() const {
    std::ifstream in(tmp_.path() / "docker.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testutil::TempDir tmp_;
  talvoro::testing::ScopedEnv env_;
  testutil::LogCapture log_;
};

// Several hundred containers whose whole inspection is far more than the
// process runner keeps: every one is looked at, and exactly the node's job
// containers go, each with its line.
TEST_F(SweepTest, BusyEngineWithHundredsOfContainers) {
  std::set<std::string> job_ids;
  std::set<std::string> others;
  for (unsigned i = 0; i < 400; ++i) {
    const std::string id = Hex12(0xc0de00000000ULL + i);
    const std::string dir = (work() / ("job-" + std::to_string(i))).string();
    switch (i % 4) {
      case 0:
        Container(id, id + std::string(52, 'a'), dir, "/job", 6000);
        job_ids.insert(id);
        break;
      case 1:  // the job directory, mounted elsewhere
        Container(id, id + std::string(52, 'b'), dir, "/data", 6000);
        others.insert(id);
        break;
      case 2:  // a /job of another directory
        Container(id, id + std::string(52, 'c'), "/srv/job-" + std::to_string(i), "/job", 6000);
        others.insert(id);
        break;
      default:  // the working directory itself
        Container(id, id + std::string(52, 'd'), work().string(), "/job", 6000);
        others.insert(id);
    }
  }

  sweepLeftContainers(work().string(), platform::DeadlineAfter(kSweepSeconds), {});

  EXPECT_EQ(Left(), others);
  std::set<std::string> lines;
  for (const auto& m : log_.Messages()) {
    if (!m.empty()) lines.insert(m);
  }
  std::set<std::string> want;
  for (const auto& id : job_ids) {
    const unsigned i = static_cast<unsigned>(std::stoull(id, nullptr, 16) - 0xc0de00000000ULL);
    want.insert("removed container " + id + " left by an earlier run (job directory " +
                (work() / ("job-" + std::to_string(i))).string() + ")");
  }
  EXPECT_EQ(lines, want) << log_.Text();
}

// What the engine did, said as it happened; nothing done to a container the
// engine named but `ps` did not list.
TEST_F(SweepTest, EngineRefusesIsSlowOrNamesOthers) {
  const struct {
    const char* what;
    const char* slow;
    const char* deny;
    std::vector<std::vector<std::string>> containers;  // id, engine's id, job
    int64_t seconds;                                    // the sweep's bound
    std::vector<std::string> log;                       // W: the working dir
    std::set<std::string> left;
  } cases[] = {
      {"removal refused",
       "",
       "kill,rm",
       {{"c0ffee000001", "c0ffee000001", "j1"}},
       kSweepSeconds,
       {"could not remove container c0ffee000001 left by an earlier run (job directory W/j1): "
        "docker rm: Error response from daemon: cannot rm container \"c0ffee000001\": "
        "permission denied"},
       {"c0ffee000001"}},
      {"two removed",
       "",
       "",
       {{"c0ffee000001", "c0ffee000001", "j1"}, {"c0ffee000002", "c0ffee000002", "j2"}},
       kSweepSeconds,
       {"removed container c0ffee000001 left by an earlier run (job directory W/j1)",
        "removed container c0ffee000002 left by an earlier run (job directory W/j2)"},
       {}},
      {"the engine names another container or an option",
       "",
       "",
       {{"c0ffee000003", "feedface0003", "j3"},
        {"c0ffee000004", "--all", "j4"},
        {"c0ffee000005", "c0ffee000005aaaa", "j5"}},
       kSweepSeconds,
       {"removed container c0ffee000005 left by an earlier run (job directory W/j5)"},
       {"c0ffee000003", "c0ffee000004"}},
      {"out of time",
       "rm=30",
       "",
       {{"c0ffee000006", "c0ffee000006", "j6"}, {"c0ffee000007", "c0ffee000007", "j7"}},
       2,
       {"could not remove container c0ffee000006 left by an earlier run (job directory W/j6): "
        "docker rm: no answer in time",
        "start-up sweep out of time: 1 container left by an earlier run not removed"},
       {"c0ffee000006", "c0ffee000007"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(engine());
    fs::create_directories(engine());
    fs::remove(tmp_.path() / "docker.log");
    testutil::LogCapture log;
    env_.Set("FAKE_DOCKER_SLOW", c.slow);
    env_.Set("FAKE_DOCKER_DENY", c.deny);
    std::set<std::string> listed;
    for (const auto& k : c.containers) {
      Container(k[0], k[1], (work() / k[2]).string(), "/job");
      listed.insert(k[0]);
    }

    sweepLeftContainers(work().string(), platform::DeadlineAfter(c.seconds), {});

    std::vector<std::string> want;
    for (std::string line : c.log) {
      const size_t w = line.find("job directory W/");
      if (w != std::string::npos) line.replace(w + 14, 1, work().string());
      want.push_back(line);
    }
    std::vector<std::string> got;
    for (const auto& m : log.Messages()) {
      if (!m.empty()) got.push_back(m);
    }
    EXPECT_EQ(got, want) << log.Text();
    EXPECT_EQ(Left(), c.left);
    // kill and rm name one listed container each, never anything else.
    for (const auto& line : Commands()) {
      auto args = json::ParseValue(line);
      ASSERT_TRUE(args && args->is_array() && !args->empty()) << line;
      const std::string cmd = (*args)[0].get<std::string>();
      if (cmd != "kill" && cmd != "rm") continue;
      const std::string id = args->back().get<std::string>();
      EXPECT_TRUE(listed.count(id) == 1) << line;
      EXPECT_EQ(args->size(), cmd == "kill" ? 2u : 3u) << line;
    }
  }
}

// A stop while the engine is slow to answer ends the sweep at once, at
// whichever command it is, without a line.
TEST_F(SweepTest, StopEndsTheSweepAtEveryCommand) {
  for (const char* slow : {"ps=60", "inspect=60", "kill=60", "rm=60"}) {
    SCOPED_TRACE(slow);
    fs::remove(tmp_.path() / "docker.log");
    testutil::LogCapture log;
    env_.Set("FAKE_DOCKER_SLOW", slow);
    Container("c0ffee000008", "c0ffee000008", (work() / "j8").string(), "/job");
    const std::string cmd = std::string(slow).substr(0, std::string(slow).find('='));

    std::stop_source stop;
    std::thread stopper([&] {
      // Once the slow command runs.
      (void)talvoro::testing::Eventually([&] {
        for (const auto& line : Commands()) {
          if (line.rfind("[\"" + cmd + "\"", 0) == 0) return true;
        }
        return false;
      });
      stop.request_stop();
    });
    sweepLeftContainers(work().string(), platform::DeadlineAfter(kSweepSeconds),
                        stop.get_token());
    stopper.join();

    std::vector<std::string> got;
    for (const auto& m : log.Messages()) {
      if (!m.empty()) got.push_back(m);
    }
    EXPECT_EQ(got, std::vector<std::string>{}) << log.Text();
    // Nothing after the slow command.
    const auto commands = Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().rfind("[\"" + cmd + "\"", 0), 0u) << commands.back();
  }
}

}  // namespace
}  // namespace talvoro::agent
