// Grid jobs meeting local faults, in a real agent connected to the API server
// stand-in: the `docker` program killed from outside, hanging past the
// deadline (also with a helper that left its process group and keeps
// standard error open), flooding standard error, and a working directory on a
// disk that is read-only or out of room. Each job must end with the message
// the runner promises and leave no descriptor, thread, process or job
// directory behind.
//
// `docker` is a small script first on PATH: a job with a script of its own
// (written by the test) runs that script with the job directory as its
// argument, everything else goes to the fake docker of tests/support, which
// also answers and records ps/kill/rm.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/support/agent_test_util.h"
#include "internal/platform/process.h"
#include "tests/support/api_server_double.h"
#include "tests/support/proc_counts.h"
#include "tests/support/scoped_tmpfs.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using td::Eventually;
using td::ReadAll;


std::string FakeDocker() {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/tests/fake-docker/docker";
}

class JobFaultTest : public testutil::JobAgentTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_TRUE(fs::exists(FakeDocker())) << "the fake docker is not built: " << FakeDocker();
    const fs::path bin = tmp_.path() / "bin";
    scripts_ = tmp_.path() / "scripts";
    fs::create_directories(bin);
    fs::create_directories(scripts_);
    std::ofstream(bin / "docker")
        << "#!/bin/sh\n"
           "if [ \"$1\" = run ]; then\n"
           "  prev=; for a in \"$@\"; do [ \"$prev\" = -v ] && dir=${a%:/job}; prev=$a; done\n"
           "  script='" << scripts_.string() << "'/${dir##*/}.sh\n"
           "  [ -f \"$script\" ] && exec /bin/sh \"$script\" \"$dir\"\n"
           "fi\n"
           "exec '" << FakeDocker() << "' \"$@\"\n";
    fs::permissions(bin / "docker", fs::perms::owner_all);
    FirstOnPath(bin.string());
    StartServer("node-faults", 4);
  }

  void TearDown() override {
    JobAgentTest::TearDown();
    // Helpers that left the job's process group are out of the runner's
    // reach by design; they go with the test.
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().extension() != ".helper") continue;
      const pid_t pid = static_cast<pid_t>(std::atol(ReadAll(e.path()).c_str()));
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  // The job's `docker run` is this shell script; "$1" is the job directory.
  void Script(const std::string& id, const std::string& body) {
    std::ofstream(scripts_ / (id + ".sh")) << body << "\n";
  }
  // A file the script may write a helper's pid to, killed after the test.
  std::string HelperPidFile(const std::string& id) const {
    return (tmp_.path() / (id + ".helper")).string();
  }

  // The ps/kill/rm commands the runner ran, as the fake docker recorded
  // them, sorted: kill and rm name the container, not the job, so the jobs'
  // commands cannot be told apart.
  std::vector<json::Value> EngineCommands() const {
    std::vector<json::Value> out;
    std::istringstream lines(ReadAll(tmp_.path() / "docker.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::Value::parse(line));
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path scripts_;
};

// The docker client killed from outside while its container runs (the OOM
// killer, an operator's kill): the job fails with the signal, and the
// container, which the engine would keep running, is looked for by its bind
// mount and removed, as at the deadline.
TEST_F(JobFaultTest, DockerKilledFromOutside) {
  Connect();
  const struct {
    const char* id;
    int signal;
    const char* error;
    const char* container;
  } cases[] = {
      {"killed", SIGKILL, "job.failed: signal: Killed: ", "c0ffee01"},
      {"terminated", SIGTERM, "job.failed: signal: Terminated: ", "c0ffee02"},
  };
  for (const auto& c : cases) {
    const std::string started = (tmp_.path() / (std::string(c.id) + ".started")).string();
    Assign(c.id, {{"sleepSeconds", 600}, {"psFinds", c.container}, {"startedTo", started}});
  }
  for (const auto& c : cases) {
    const std::string started = (tmp_.path() / (std::string(c.id) + ".started")).string();
    ASSERT_TRUE(Eventually([&] { return fs::exists(started); })) << c.id;
    const auto docker = td::ChildrenOf(0, Dir(c.id) + ":/job");
    ASSERT_EQ(docker.size(), 1u) << c.id;
    ASSERT_EQ(::kill(docker[0], c.signal), 0) << c.id;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(FinalTrace(c.id), (std::vector<std::string>{"job.accepted", "job.started", c.error}))
        << c.id;
  }
  ExpectNothingLeft();
  std::vector<json::Value> want;
  for (const auto& c : cases) {
    want.push_back({"ps", "--quiet", "--all", "--filter", "volume=" + Dir(c.id)});
    want.push_back(
        {"inspect", "--type", "container", "--format", "{{.Id}} {{json .Mounts}}", c.container});
    want.push_back({"kill", c.container});
    want.push_back({"rm", "--force", c.container});
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(EngineCommands(), want);
}

// A docker that outlasts the deadline is killed with its whole process group
// when it comes; a helper that left the group and holds standard error open
// cannot hold the job longer than the deadline and a short drain after it;
// nor can a docker that writes standard error without end.
TEST_F(JobFaultTest, DockerHangsPastTheDeadline) {
  cfg_->Node.Limits.MaxJobSeconds = 3;
  Connect();
  // A helper in a session of its own, so out of the group's reach, holding
  // the job's standard error for ten minutes.
  const auto helper = [&](const std::string& id) {
    return "setsid sleep 600 & echo $! > '" + HelperPidFile(id) + "'\n";
  };
  Script("hangs-held", helper("hangs-held") + "echo working >&2\nexec sleep 600");
  Script("exits-held",
         helper("exits-held") + "echo '{\"done\":true}' > \"$1/output.json\"\nexit 0");
  Script("floods", "exec yes flood >&2");
  const auto start = Clock::now();
  for (const char* id : {"hangs-held", "exits-held", "floods"}) Assign(id, nullptr);

  EXPECT_EQ(FinalTrace("hangs-held"), (std::vector<std::string>{"job.accepted", "job.started",
                                                           "job.failed: exit status 1: working\n"}));
  // The docker itself ended well in time: its output counts.
  const auto exited = FinalMessages("exits-held");
  ASSERT_EQ(exited.size(), 3u);
  EXPECT_EQ(exited.back()["type"], "job.completed");
  EXPECT_EQ(exited.back()["outputJson"], json::Value({{"done", true}}));

  const auto flood = FinalMessages("floods");
  ASSERT_EQ(flood.size(), 3u);
  // Only the first part of the flood is kept, with a note of what was not.
  const std::string error = flood.back().value("errorMessage", "");
  const size_t note = error.rfind("\n[");
  ASSERT_NE(note, std::string::npos) << error.substr(0, 80);
  std::string flooded;
  while (flooded.size() < platform::kMaxCapturedBytes) flooded += "flood\n";
  flooded.resize(platform::kMaxCapturedBytes);
  EXPECT_TRUE(error.substr(0, note) == "exit status 1: " + flooded) << error.substr(0, 80);
  EXPECT_TRUE(std::regex_match(error.substr(note),
                               std::regex(R"(\n\[\d+ more bytes of standard error not kept\]\n)")))
      << error.substr(note);

  // Three seconds, five of drain, and a generous margin for a loaded machine.
  EXPECT_LT(Clock::now() - start, seconds(45));
  ExpectNothingLeft();
  // Each docker killed at the deadline had its container looked for (there
  // was none); the one that had ended by itself did not.
  EXPECT_EQ(EngineCommands(),
            (std::vector<json::Value>{
                {"ps", "--quiet", "--all", "--filter", "volume=" + Dir("floods")},
                {"ps", "--quiet", "--all", "--filter", "volume=" + Dir("hangs-held")},
            }));
}

// Many MiB on standard error: the job's failure still reaches the server, as
// one message of bounded size; a successful run's flood is not used at all.
TEST_F(JobFaultTest, DockerFloodsStandardError) {
  Connect();
  Script("fails-loudly", "head -c 67108864 /dev/zero | tr '\\0' e >&2\nexit 3");
  Script("succeeds-loudly",
         "head -c 67108864 /dev/zero | tr '\\0' e >&2\necho 7 > \"$1/output.json\"");
  Assign("fails-loudly", nullptr);
  Assign("succeeds-loudly", nullptr);

  const auto failed = FinalMessages("fails-loudly");
  ASSERT_EQ(failed.size(), 3u);
  const std::string want = "exit status 3: " + std::string(platform::kMaxCapturedBytes, 'e') + "\n[" +
                           std::to_string((64u << 20) - platform::kMaxCapturedBytes) +
                           " more bytes of standard error not kept]\n";
  EXPECT_TRUE(failed.back().value("errorMessage", "") == want)
      << failed.back().value("errorMessage", "").size() << " bytes, " << want.size() << " wanted";
  const auto succeeded = FinalMessages("succeeds-loudly");
  ASSERT_EQ(succeeded.size(), 3u);
  EXPECT_EQ(succeeded.back(),
            json::Value({{"type", "job.completed"}, {"jobId", "succeeds-loudly"}, {"outputJson", 7}}));
  ExpectNothingLeft();
}

// The working directory on a disk that cannot take the job: read-only, out
// of inodes for the job directory or for its input, out of room for the
// input. Each fails at the step it meets, and the directory goes when it was
// made.
TEST_F(JobFaultTest, DiskFaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  cfg_->Node.MaxConcurrentJobs = 1;
  Connect();
  const std::string big(32768, 'x');
  const struct {
    const char* id;
    const char* options;
    unsigned long flags;
    bool fill;
    std::string last;
  } cases[] = {
      {"read-only", "size=64k", MS_RDONLY, false,
       "job.failed: mkdir " + Dir("read-only") + ": Read-only file system"},
      // tmpfs counts its root directory as one inode.
      {"no-inode", "size=64k,nr_inodes=1", 0, false,
       "job.failed: mkdir " + Dir("no-inode") + ": No space left on device"},
      {"no-inode-for-input", "size=64k,nr_inodes=2", 0, false,
       "job.failed: open " + Dir("no-inode-for-input") + "/input.json: No space left on device"},
      {"no-room", "size=64k", 0, true,
       "job.failed: write " + Dir("no-room") + "/input.json: No space left on device"},
  };
  for (const auto& c : cases) {
    td::ScopedTmpfs disk(work_, c.options, c.flags);
    ASSERT_TRUE(disk.mounted()) << c.id << ": cannot mount a tmpfs: " << disk.error();
    if (c.fill) {
      std::ofstream filler(work_ / "filler", std::ios::binary);
      const std::string chunk(4096, 'f');
      for (int i = 0; i < 16 && filler; ++i) filler << chunk;
    }
    Assign(c.id, big);
    EXPECT_EQ(FinalTrace(c.id), (std::vector<std::string>{"job.accepted", c.last})) << c.id;
    EXPECT_TRUE(Eventually([&] { return JobDirectories() == std::vector<std::string>(c.fill, "filler"); }))
        << c.id;
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace talvoro::agent
