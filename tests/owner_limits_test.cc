// The owner's limits through the built `talvoro-node start`, with the fake
// docker first on its search path: the job slots that maxCpuPercent leaves
// on the processors the node may use (taskset), and maxDiskMb's refusal of
// a job while the working directory holds more.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/api_server_double.h"
#include "tests/support/local_time.h"
#include "tests/support/node_messages.h"
#include "tests/support/program.h"
#include "tests/support/search_path.h"

namespace {

namespace td = talvoro::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using td::Eventually;

constexpr std::chrono::milliseconds kWait{60000};

class OwnerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override { node_.reset(); }

  // Starts the node under `taskset -c cpus` with node_yaml in its node
  // section, and waits for its greeting.
  void Start(const std::string& cpus, const std::string& node_yaml) {
    dir_.Write("talvoro-node.yaml", "node:\n    apiUrl: " + server_->HTTPBase() +
                                        "\n    nodeId: n-1\n    modes: [grid]\n" +
                                        "    workingDir: " + (dir_.path() / "work").string() +
                                        "\n" + node_yaml);
    node_ = std::make_unique<td::Program>(td::ProgramOptions{
        .program = "/usr/bin/taskset",
        .args = {"-c", cpus, td::BuiltProgram("talvoro-node").string(), "start", "--config",
                 (dir_.path() / "talvoro-node.yaml").string()},
        .cwd = dir_.path(),
        .env = {{"PATH", td::FakeDockerSearchPath()},
                {"FAKE_DOCKER_STATE", (dir_.path() / "engine").string()}},
        .one_file = true,
        .name = "talvoro-node start"});
    peer_ = server_->WaitForPeer(0, kWait);
    ASSERT_TRUE(peer_) << node_->Err();
    ASSERT_TRUE(peer_->WaitForMessages(1, kWait)) << node_->Err();
  }

  std::vector<Json> Of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : peer_->Messages()) {
      const Json j = Json::parse(m.data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }

  void Assign(const std::string& id, const Json& input) {
    peer_->SendText(td::EchoJobAssign(id, input));
  }

  td::TempDir dir_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<td::Program> node_;
  std::shared_ptr<td::Peer> peer_;
};

// Five jobs that all wait for one file: as many run at once as there are
// slots, the others wait for one.
TEST_F(OwnerLimitsTest, MaxCpuPercentBoundsTheJobSlots) {
  const unsigned cpus = std::thread::hardware_concurrency();
  const struct {
    const char* cpus;
    unsigned needs;  // processors the machine must have
    const char* yaml;
    std::size_t slots;
  } cases[] = {
      {"0-3", 4, "    maxConcurrentJobs: 8\n    limits:\n        maxCpuPercent: 50\n", 2},
      {"0-3", 4, "    maxConcurrentJobs: 8\n    limits:\n        maxCpuPercent: 100\n", 4},
      {"0-3", 4, "    maxConcurrentJobs: 8\n    limits:\n        maxCpuPercent: 10\n", 1},
      {"0-3", 4, "    maxConcurrentJobs: 3\n    limits:\n        maxCpuPercent: 100\n", 3},
      // No limit: the slots of maxConcurrentJobs alone, whatever the processors.
      {"0", 1, "    maxConcurrentJobs: 4\n    limits:\n        maxCpuPercent: 0\n", 4},
      {"0", 1, "    maxConcurrentJobs: 4\n    limits:\n        maxCpuPercent: -20\n", 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cpus) + "\n" + c.yaml);
    if (cpus < c.needs) continue;
    // A node and a server of the case's own.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Start(c.cpus, c.yaml));
    const fs::path go = dir_.path() / ("go-" + std::to_string(n++));
    for (int i = 0; i < 5; ++i) {
      Assign("job-" + std::to_string(i),
             {{"startedTo", (dir_.path() / ("started-" + std::to_string(i))).string()},
              {"waitFor", go.string()}});
    }
    ASSERT_TRUE(Eventually([&] { return Of("job.started").size() >= c.slots; }, kWait))
        << node_->Err();
    // A look a while later: no more than the slots have begun.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Of("job.accepted").size(), c.slots);
    std::ofstream(go) << "";
    ASSERT_TRUE(Eventually([&] { return Of("job.completed").size() == 5; }, kWait))
        << node_->Err();
  }
}

// A working directory over maxDiskMb refuses the job before job.accepted,
// with nothing created; under it, the job runs.
TEST_F(OwnerLimitsTest, MaxDiskMbRefusesWhileTheWorkingDirectoryHoldsMore) {
  ASSERT_NO_FATAL_FAILURE(Start("0", "    limits:\n        maxDiskMb: 2\n"));
  fs::create_directories(dir_.path() / "work" / "left");
  {
    std::ofstream junk(dir_.path() / "work" / "left" / "data", std::ios::binary);
    junk << std::string(std::size_t{3} << 20, 'j');
  }
  Assign("over", Json::object());
  ASSERT_TRUE(Eventually([&] { return !Of("job.failed").empty(); }, kWait)) << node_->Err();
  EXPECT_EQ(Of("job.failed")[0].value("errorMessage", ""),
            "working directory holds 3 MiB, more than node.limits.maxDiskMb (2 MiB)");
  EXPECT_TRUE(Of("job.accepted").empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "work" / "over"));

  fs::remove_all(dir_.path() / "work" / "left");
  Assign("under", Json::object());
  ASSERT_TRUE(Eventually([&] { return !Of("job.completed").empty(); }, kWait)) << node_->Err();
}

// The watchers take a reloaded owner section (SIGHUP): a schedule without
// this hour pauses the node (the channel closed with 1001, nothing dialled),
// and its removal resumes it, with a new connection at once.
TEST_F(OwnerLimitsTest, ReloadedScheduleActs) {
  ASSERT_NO_FATAL_FAILURE(Start("0", ""));
  const std::string config = (dir_.path() / "talvoro-node.yaml").string();
  const std::string before = td::ReadAll(config);
  const auto now = std::chrono::system_clock::now();
  const std::string from = td::LocalHourMinute(now + std::chrono::hours(2));
  dir_.Write("talvoro-node.yaml",
             before + "owner:\n  schedule:\n    - days: [sun, mon, tue, wed, thu, fri, sat]\n"
                      "      from: \"" + from + "\"\n      to: \"" +
                 td::LocalHourMinute(now + std::chrono::hours(3)) + "\"\n");
  node_->Signal(SIGHUP);
  ASSERT_TRUE(node_->WaitForLog(
      std::regex("paused: schedule \\(until [A-Z][a-z]{2} " + from + "\\)"), 1, kWait))
      << node_->Output();
  const auto close = peer_->WaitForFrame(td::kOpClose, kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), 1001);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server_->ConnectionCount(), 1u);

  dir_.Write("talvoro-node.yaml", before);
  node_->Signal(SIGHUP);
  ASSERT_TRUE(node_->WaitForLog(std::regex("resumed"), 1, kWait)) << node_->Output();
  ASSERT_TRUE(server_->WaitForPeer(1, kWait)) << node_->Output();
}

}  // namespace
