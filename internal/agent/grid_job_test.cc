// The grid job runner in a real agent connected to the API server stand-in,
// with the fake `docker` of tests/support first on PATH: what reaches the
// server, what the `docker` program is given, and what is left on disk.
#include <sys/stat.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/disk_limit.h"
#include "tests/support/agent_test_util.h"
#include "internal/agent/grid_job.h"
#include "internal/agent/node.h"
#include "tests/support/api_server_double.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
using std::chrono::milliseconds;
using td::Entries;
using td::Eventually;
using td::ReadAll;


std::string FakeDockerDir() { return td::FakeDockerDir().string(); }

// The fake docker of tests/support first on PATH, one slot.
class GridJobTest : public testutil::JobAgentTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(FakeDockerDir() + "/docker"))
        << "the fake docker is not built in " << FakeDockerDir();
    FirstOnPath(FakeDockerDir());
    StartServer("node-1", 1);
    // With metrics: the tests check what the jobs count.
    node_ = std::make_shared<Node>(true);
  }

  void TearDown() override {
    // Every job ends within its test: nothing may run on once the fake
    // docker's directory and the environment are gone.
    EXPECT_TRUE(Eventually([&] { return Entries(work_).empty(); }))
        << "job directories left behind";
    if (agent_ && agent_->sem().capacity() > 0) {
      EXPECT_TRUE(Eventually([&] { return agent_->sem().waiting() == 0; }));
    }
    JobAgentTest::TearDown();
  }
};

TEST(JobImagesTest, ExactTable) {
  EXPECT_EQ(imageFor("echo.v1"), "talvoro/echo-worker:0.1.0");
  EXPECT_EQ(imageFor("embedding.v1"), "talvoro/embedding-worker:0.1.0");
  for (const char* type : {"", "ECHO.V1", "Echo.v1", "echo.v2", "echo.v1 ", "embedding"}) {
    EXPECT_FALSE(imageFor(type)) << type;
  }
  EXPECT_EQ(jobSeconds(0), 300);
  EXPECT_EQ(jobSeconds(30), 30);
  EXPECT_EQ(jobSeconds(-1), -1);
}

TEST_F(GridJobTest, CompletedJobOnTheWire) {
  Connect();
  const fs::path args = tmp_.path() / "args.json";
  Assign({{"id", "job-1"},
          {"type", "echo.v1"},
          {"extra", "ignored"},
          {"inputJson",
           {{"z", "<&>"},
            {"a", 1e21},
            {"m", {{"b", nullptr}, {"a", 12345678901234567890.0}}},
            {"argsTo", args.string()}}}});
  ASSERT_TRUE(Final("job-1"));

  // input.json in the control-message form, made 0644.
  const std::string input_text = R"({"a":1e+21,"argsTo":")" + args.string() +
                                 R"(","m":{"a":12345678901234567000,"b":null},"z":"\u003c\u0026\u003e"})";
  const std::string output = R"({"dirEntries":["input.json"],"echo":)" + input_text +
                             R"(,"inputMode":"644","inputText":)" + json::Write(input_text) + "}";
  EXPECT_EQ(RawJobMessages(),
            (std::vector<std::string>{
                "{\"jobId\":\"job-1\",\"type\":\"job.accepted\"}\n",
                "{\"jobId\":\"job-1\",\"type\":\"job.started\"}\n",
                "{\"jobId\":\"job-1\",\"outputJson\":" + output + ",\"type\":\"job.completed\"}\n",
            }));

  // The 22 arguments, exactly.
  EXPECT_EQ(json::Value::parse(ReadAll(args)),
            json::Value({"run", "--rm", "--network", "none", "--cap-drop", "ALL",
                         "--security-opt", "no-new-privileges", "--read-only", "--pids-limit", "256",
                         "--memory", "2048m", "--cpus", "1", "-v", Dir("job-1") + ":/job",
                         "talvoro/echo-worker:0.1.0", "--input", "/job/input.json", "--output",
                         "/job/output.json"}));
  EXPECT_EQ(json::Value::parse(ReadAll(args)).size(), 22u);

  // The job directory goes; the working directory stays.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(Dir("job-1")); }));
  EXPECT_TRUE(fs::is_directory(work_));
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"connected as node node-1", "job job-1 completed"}));
  EXPECT_FALSE(fs::exists(tmp_.path() / "docker.log")) << "no other docker command";
}

TEST_F(GridJobTest, InputAndOutputForms) {
  Connect();
  // The input as written to input.json.
  const struct {
    const char* id;
    json::Value job;
    const char* input_text;
  } inputs[] = {
      {"absent", {{"id", "absent"}, {"type", "echo.v1"}}, "null"},
      {"null", {{"id", "null"}, {"type", "echo.v1"}, {"inputJson", nullptr}}, "null"},
      {"string", {{"id", "string"}, {"type", "echo.v1"}, {"inputJson", "a<b\n"}}, R"("a\u003cb\n")"},
      {"object",
       {{"id", "object"}, {"type", "echo.v1"}, {"inputJson", json::Value::parse(R"({"b":1,"a":[true,"x",0.5]})")}},
       R"({"a":[true,"x",0.5],"b":1})"},
  };
  for (const auto& c : inputs) Assign(c.job);
  for (const auto& c : inputs) {
    auto done = Final(c.id);
    ASSERT_TRUE(done) << c.id;
    EXPECT_EQ((*done)["outputJson"]["inputText"], c.input_text) << c.id;
  }

  // The output as the worker left it: any JSON value, or null.
  const struct {
    const char* id;
    const char* raw;
    const char* output_json;
  } outputs[] = {
      {"empty", "", "null"},
      {"not-json", "not json", "null"},
      {"trailing", R"({"x":1} x)", "null"},
      {"number", "42", "42"},
      {"big", "12345678901234567890", "12345678901234567000"},
      {"text", R"("s<")", R"("s\u003c")"},
      {"array", R"( [1,{"b":2,"a":1}] )", R"([1,{"a":1,"b":2}])"},
      {"bool", "true", "true"},
  };
  for (const auto& c : outputs) {
    Assign({{"id", c.id}, {"type", "echo.v1"}, {"inputJson", {{"rawOutput", c.raw}}}});
  }
  for (const auto& c : outputs) {
    ASSERT_TRUE(Final(c.id)) << c.id;
    const std::string want = "{\"jobId\":\"" + std::string(c.id) + "\",\"outputJson\":" +
                             c.output_json + ",\"type\":\"job.completed\"}\n";
    const auto raw = RawJobMessages();
    EXPECT_NE(std::find(raw.begin(), raw.end(), want), raw.end()) << want;
  }
}

TEST_F(GridJobTest, WorkerFailures) {
  Connect();
  const struct {
    const char* id;
    json::Value input;
    std::string last;
  } cases[] = {
      {"status", {{"exitStatus", 3}, {"stderr", "boom\n"}}, "job.failed: exit status 3: boom\n"},
      {"quiet", {{"exitStatus", 1}}, "job.failed: exit status 1: "},
      {"no-output", {{"noOutput", true}},
       "job.failed: no output: open " + Dir("no-output") + "/output.json: No such file or directory"},
      // An output far beyond what any worker writes: a sparse terabyte.
      {"sparse", {{"outputSize", uint64_t{1} << 40}},
       "job.failed: no output: read " + Dir("sparse") +
           "/output.json: file too large (over 67108864 bytes)"},
      // Standard error of a successful run is not used.
      {"noisy", {{"stderr", "warning only"}}, "job.completed"},
  };
  for (const auto& c : cases) Assign({{"id", c.id}, {"type", "echo.v1"}, {"inputJson", c.input}});
  for (const auto& c : cases) {
    ASSERT_TRUE(Final(c.id)) << c.id;
    EXPECT_EQ(Trace(c.id), (std::vector<std::string>{"job.accepted", "job.started", c.last})) << c.id;
  }
  // Only a completed job writes a log line.
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"connected as node node-1", "job noisy completed"}));
  const metrics::Metrics& m = *node_->metrics();
  EXPECT_EQ(m.jobs.value(metrics::JobOutcome::kWorkerError), 2u);
  EXPECT_EQ(m.jobs.value(metrics::JobOutcome::kNoOutput), 2u);
  EXPECT_EQ(m.jobs.value(metrics::JobOutcome::kCompleted), 1u);
  EXPECT_EQ(m.job_duration.Read().count, std::size(cases));
  EXPECT_EQ(m.jobs_running.value(), 0);
  EXPECT_EQ(m.jobs_waiting.value(), 0);
  EXPECT_EQ(m.messages_received.value(metrics::MessageType::kJobAssign), std::size(cases));
}

// A directory left by a run that never ended is reused, but an output.json
// from that run must not pass for the result of this one.
TEST_F(GridJobTest, LeftoverDirectoryIsReusedWithoutItsOutput) {
  fs::create_directories(Dir("again"));
  std::ofstream(Dir("again") + "/output.json") << R"({"stale":true})";
  std::ofstream(Dir("again") + "/kept.txt") << "as found";
  fs::create_directories(Dir("again2"));
  std::ofstream(Dir("again2") + "/output.json") << R"({"stale":true})";
  Connect();
  Assign({{"id", "again"}, {"type", "echo.v1"}, {"inputJson", {{"noOutput", true}}}});
  Assign({{"id", "again2"}, {"type", "echo.v1"}});
  auto first = Final("again");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["errorMessage"],
            "no output: open " + Dir("again") + "/output.json: No such file or directory");
  auto second = Final("again2");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["type"], "job.completed");
  EXPECT_EQ((*second)["outputJson"]["dirEntries"], json::Value({"input.json"}));
  EXPECT_TRUE(Eventually([&] { return Entries(work_).empty(); }));
}

TEST_F(GridJobTest, RefusedBeforeAcceptance) {
  Connect();
  const struct {
    json::Value job;
    std::string id;  // as reported
    std::string error;
  } cases[] = {
      {{{"id", "t1"}}, "t1", "unknown job type"},
      {{{"id", "t2"}, {"type", 7}}, "t2", "unknown job type"},
      {{{"id", "t3"}, {"type", "ECHO.V1"}}, "t3", "unknown job type"},
      {{{"id", "t4"}, {"type", "echo.v2"}}, "t4", "unknown job type"},
      {json::Value::parse(R"({"id":{"x":1},"type":["echo.v1"]})"), "", "unknown job type"},
      {{{"type", "echo.v1"}}, "", "invalid job id: empty"},
      {json::Value::parse(R"({"id":42,"type":"echo.v1"})"), "", "invalid job id: empty"},
      {{{"id", "."}, {"type", "echo.v1"}}, ".", "invalid job id: \".\""},
      {{{"id", ".."}, {"type", "echo.v1"}}, "..", "invalid job id: \"..\""},
      {{{"id", "../escape"}, {"type", "echo.v1"}}, "../escape", "invalid job id: contains a path separator"},
      {{{"id", "a/b"}, {"type", "echo.v1"}}, "a/b", "invalid job id: contains a path separator"},
      {{{"id", "/etc"}, {"type", "echo.v1"}}, "/etc", "invalid job id: contains a path separator"},
      {{{"id", "..\\up"}, {"type", "echo.v1"}}, "..\\up", "invalid job id: contains a path separator"},
      {{{"id", "C:evil"}, {"type", "echo.v1"}}, "C:evil", "invalid job id: begins with a drive prefix"},
      {{{"id", "z:"}, {"type", "embedding.v1"}}, "z:", "invalid job id: begins with a drive prefix"},
      {{{"id", std::string("a\0b", 3)}, {"type", "echo.v1"}}, std::string("a\0b", 3),
       "invalid job id: contains NUL"},
  };
  for (const auto& c : cases) Assign(c.job);
  ASSERT_TRUE(Eventually([&] { return JobMessages().size() == std::size(cases); }));
  const auto msgs = JobMessages();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // One slot: refusals come one by one, in order.
    EXPECT_EQ(msgs[i], json::Value({{"type", "job.failed"},
                                    {"jobId", cases[i].id},
                                    {"errorMessage", cases[i].error}}))
        << i;
  }
  // Nothing was created, not even the working directory.
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{});
  EXPECT_EQ(node_->metrics()->jobs.value(metrics::JobOutcome::kRefused), std::size(cases));
  EXPECT_EQ(node_->metrics()->job_duration.Read().count, 0u);
}

// The owner's list of job types: an empty or absent list allows every type
// of the table; a list allows only what it names, exactly, and a job of any
// other type is refused like an unknown one, before anything is created.
TEST_F(GridJobTest, AllowedJobTypes) {
  const struct {
    config::TextList allowed;
    std::string type;
    std::string error;  // empty: the job runs
  } cases[] = {
      {std::nullopt, "echo.v1", ""},
      {std::vector<std::string>{}, "embedding.v1", ""},
      {std::vector<std::string>{"echo.v1"}, "echo.v1", ""},
      {std::vector<std::string>{"echo.v1"}, "embedding.v1",
       "job type \"embedding.v1\" is not in node.allowedJobTypes"},
      {std::vector<std::string>{"ECHO.V1", "embedding.v1"}, "echo.v1",
       "job type \"echo.v1\" is not in node.allowedJobTypes"},
      // A type outside the table stays unknown whatever the list says.
      {std::vector<std::string>{"echo.v2"}, "echo.v2", "unknown job type"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    cfg_->Node.AllowedJobTypes = c.allowed;
    Connect();
    const std::string id = "allowed-" + std::to_string(n++);
    Assign({{"id", id}, {"type", c.type}, {"inputJson", json::Value::object()}});
    ASSERT_TRUE(Final(id));
    if (c.error.empty()) {
      EXPECT_EQ(FinalTrace(id), (std::vector<std::string>{"job.accepted", "job.started",
                                                           "job.completed"}));
    } else {
      EXPECT_EQ(FinalMessages(id),
                (std::vector<json::Value>{{{"type", "job.failed"},
                                           {"jobId", id},
                                           {"errorMessage", c.error}}}));
      EXPECT_FALSE(fs::exists(Dir(id)));
    }
    Disconnect();
  }
}

// node.limits.maxDiskMb: a working directory that holds more refuses the
// next job before acceptance; a job whose writing takes it past the limit is
// ended as at its deadline, well before its own end, and its directory goes.
TEST_F(GridJobTest, MaxDiskMb) {
  const struct {
    const char* what;
    int64_t max_mb;
    int64_t junk_mib;  // left in the working directory beforehand
    json::Value input;
    std::vector<std::string> trace;
  } cases[] = {
      {"no limit", 0, 3, {{"fillMiB", 4}}, {"job.accepted", "job.started", "job.completed"}},
      {"under the limit", 10, 3, {{"fillMiB", 4}},
       {"job.accepted", "job.started", "job.completed"}},
      {"already over", 2, 3, json::Value::object(),
       {"job.failed: working directory holds 3 MiB, more than node.limits.maxDiskMb (2 MiB)"}},
      {"pushed past while it runs", 4, 1, {{"fillMiB", 6}, {"sleepSeconds", 60}},
       {"job.accepted", "job.started",
        "job.failed: job ended: its directory took the working directory past "
        "node.limits.maxDiskMb (4 MiB)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg_->Node.Limits.MaxDiskMb = c.max_mb;
    fs::create_directories(work_ / "junk");
    {
      std::ofstream junk(work_ / "junk" / "data", std::ios::binary);
      junk << std::string(static_cast<std::size_t>(c.junk_mib) << 20, 'j');
    }
    Connect();
    const std::string id = "disk-" + std::to_string(n++);
    const auto began = std::chrono::steady_clock::now();
    Assign({{"id", id}, {"type", "echo.v1"}, {"inputJson", c.input}});
    ASSERT_TRUE(Final(id));
    EXPECT_EQ(FinalTrace(id), c.trace);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(50))
        << "the job ran to its own end";
    EXPECT_TRUE(Eventually([&] { return !fs::exists(Dir(id)); }));
    Disconnect();
    fs::remove_all(work_ / "junk");
  }
}

// A walk stops at its cap of entries, which counts as over the limit
// whatever the files hold: the job's message says that it was the count, not
// a size the directory never reached.
TEST(DiskGuardTest, SaysWhetherTheSizeOrTheCountOfEntriesEndedTheJob) {
  const struct {
    const char* what;
    int files;
    std::size_t bytes_each;
    std::string why;
  } cases[] = {
      {"size", 2, std::size_t{3} << 20, diskLimitEndedText(4)},
      {"entries", 40, 1, diskLimitEndedText(4, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td::TempDir tmp;
    const fs::path job = tmp.path() / "job";
    fs::create_directories(job);
    std::promise<std::string> ended;
    auto why = ended.get_future();
    DiskGuard guard(tmp.path().string(), job.string(), 4,
                    [&](const std::string& text) { ended.set_value(text); },
                    milliseconds(20), 16);
    for (int i = 0; i < c.files; ++i) {
      std::ofstream(job / std::to_string(i), std::ios::binary) << std::string(c.bytes_each, 'x');
    }
    ASSERT_EQ(why.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(why.get(), c.why);
  }
  EXPECT_NE(diskLimitEndedText(4, true), diskLimitEndedText(4));
}

TEST(JobSlotsTest, MaxCpuPercent) {
  const struct {
    int64_t max_jobs;
    int64_t percent;
    int cpus;
    int64_t slots;
  } cases[] = {
      {8, 0, 4, 8},      // no limit
      {8, -5, 4, 8},     // negative: no limit
      {8, 50, 4, 2},     // floor(4 * 50 / 100)
      {8, 30, 4, 1},     // floor(1.2)
      {8, 10, 4, 1},     // floor(0.4), at least 1
      {8, 100, 4, 4},
      {8, 250, 4, 4},    // above 100 counts as 100
      {2, 100, 16, 2},   // maxConcurrentJobs lower
      {0, 100, 16, 1},   // 0 and negative slots are 1
      {-3, 50, 16, 1},
      {16, 75, 15, 11},  // floor(11.25)
      {16, 1, 15, 1},
      {16, 50, 0, 1},    // a count below 1 counts as 1
  };
  for (const auto& c : cases) {
    config::Node node;
    node.MaxConcurrentJobs = c.max_jobs;
    node.Limits.MaxCpuPercent = c.percent;
    EXPECT_EQ(jobSlots(node, c.cpus), c.slots)
        << c.max_jobs << " jobs, " << c.percent << "%, " << c.cpus << " processors";
  }
}

TEST_F(GridJobTest, OddButValidIds) {
  Connect();
  const std::string control = "tab\there\nnl\x01\x7f";
  const std::string unicode = "j\xc3\xa9-\xe2\x80\xa8";
  const std::string dots = "...";
  const std::string long_ok(200, 'k');
  for (const auto& id : {control, unicode, dots, long_ok}) {
    Assign({{"id", id}, {"type", "echo.v1"}, {"inputJson", {{"argsTo", (tmp_.path() / "args.json").string()}}}});
  }
  // Longer than a file name may be: the directory cannot be made.
  const std::string too_long(300, 'x');
  Assign({{"id", too_long}, {"type", "echo.v1"}});
  for (const auto& id : {control, unicode, dots, long_ok}) {
    auto done = Final(id);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["type"], "job.completed");
  }
  ASSERT_TRUE(Final(too_long));
  EXPECT_EQ(Trace(too_long), (std::vector<std::string>{
                                 "job.accepted",
                                 "job.failed: mkdir " + Dir(too_long) + ": File name too long"}));
  // One line per completed job: the control characters of an id escaped,
  // every other id as it is.
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "connected as node node-1",
                                 "job tab\\there\\nnl\\x01\\x7f completed",
                                 "job " + unicode + " completed",
                                 "job ... completed",
                                 "job " + long_ok + " completed",
                             }));
}

// Names that Windows would rewrite or read as devices or streams are plain
// names here, and each is a directory of its own.
TEST_F(GridJobTest, IdsThatWindowsWouldRewriteRunHere) {
  Connect();
  const std::vector<std::string> ids = {"x.", "x ", "CON", "aux.txt", "JOBNAM~1", "q\"|*?<>"};
  for (const auto& id : ids) {
    Assign({{"id", id}, {"type", "echo.v1"}, {"inputJson", {{"argsTo", (tmp_.path() / "args.json").string()}}}});
  }
  for (const auto& id : ids) {
    auto done = Final(id);
    ASSERT_TRUE(done) << id;
    EXPECT_EQ((*done)["type"], "job.completed") << id;
  }
  EXPECT_TRUE(Eventually([&] { return Entries(work_).empty(); }));
}

TEST(NodeJobClaimTest, IdsDifferingInCaseAreDifferentDirectoriesHere) {
  Node node;
  EXPECT_TRUE(node.ClaimJob("x"));
  EXPECT_TRUE(node.ClaimJob("X"));
  EXPECT_FALSE(node.ClaimJob("x"));
  node.DropJob("x");
  EXPECT_TRUE(node.ClaimJob("x"));
}

TEST_F(GridJobTest, HugeInput) {
  Connect();
  const std::string big(2 << 20, 'x');
  Assign({{"id", "big"}, {"type", "echo.v1"}, {"inputJson", {{"blob", big}, {"noOutput", false}}}});
  auto done = Final("big");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "job.completed");
  EXPECT_EQ((*done)["outputJson"]["echo"]["blob"], big);
}

TEST_F(GridJobTest, DockerNotOnPath) {
  env_.Set("PATH", (tmp_.path() / "empty-bin").string());
  Connect();
  Assign({{"id", "j"}, {"type", "echo.v1"}});
  ASSERT_TRUE(Final("j"));
  EXPECT_EQ(Trace("j"),
            (std::vector<std::string>{
                "job.accepted", "job.started",
                "job.failed: exec: \"docker\": executable file not found in $PATH: "}));
}

TEST_F(GridJobTest, DeadlineAlreadyPassed) {
  cfg_->Node.Limits.MaxJobSeconds = -1;
  Connect();
  const fs::path args = tmp_.path() / "args.json";
  Assign({{"id", "late"}, {"type", "echo.v1"}, {"inputJson", {{"argsTo", args.string()}}}});
  ASSERT_TRUE(Final("late"));
  EXPECT_EQ(Trace("late"), (std::vector<std::string>{"job.accepted", "job.started",
                                                     "job.failed: context deadline exceeded: "}));
  EXPECT_FALSE(fs::exists(args)) << "docker was started";
}

// At the deadline the docker client is killed, and the container it started
// is looked for by its bind mount and removed through the engine. The
// engine's volume filter also lists containers that mount something else at
// the job directory's path inside them: those are left alone.
TEST_F(GridJobTest, DeadlineKillsDockerAndRemovesItsContainer) {
  // Long enough for the fake docker to have started and written, however
  // loaded the machine; the two jobs run side by side.
  cfg_->Node.Limits.MaxJobSeconds = 5;
  cfg_->Node.MaxConcurrentJobs = 2;
  fs::create_directories(tmp_.path() / "engine");
  for (const auto& [id, dest] : {std::pair{"dec0de01", Dir("slow")}, std::pair{"dec0de02", Dir("slow2")}}) {
    std::ofstream(tmp_.path() / "engine" / (std::string(id) + ".json"))
        << json::Write({{"Id", id},
                        {"Mounts", {{{"Type", "bind"}, {"Source", "/srv/other"}, {"Destination", dest}}}}});
  }
  Connect();
  const fs::path started = tmp_.path() / "started";
  const auto start = std::chrono::steady_clock::now();
  Assign({{"id", "slow"},
          {"type", "echo.v1"},
          {"inputJson",
           {{"stderr", "working\n"}, {"sleepSeconds", 120}, {"psFinds", true},
            {"startedTo", started.string()}}}});
  // Without a container of its own found, no kill and no removal.
  Assign({{"id", "slow2"}, {"type", "echo.v1"}, {"inputJson", {{"sleepSeconds", 120}}}});
  ASSERT_TRUE(Final("slow"));
  ASSERT_TRUE(Final("slow2"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(fs::exists(started));
  EXPECT_EQ(Trace("slow"), (std::vector<std::string>{"job.accepted", "job.started",
                                                     "job.failed: exit status 1: working\n"}));
  EXPECT_EQ(Trace("slow2"), (std::vector<std::string>{"job.accepted", "job.started",
                                                      "job.failed: exit status 1: "}));
  ASSERT_TRUE(Eventually([&] { return Entries(work_).empty(); }));
  // Each job's commands in order; the two jobs' interleave.
  std::vector<json::Value> slow, slow2;
  std::istringstream lines(ReadAll(tmp_.path() / "docker.log"));
  for (std::string line; std::getline(lines, line);) {
    auto cmd = json::Value::parse(line);
    const bool second = line.find(Dir("slow2")) != std::string::npos ||
                        line.find("dec0de02") != std::string::npos;
    (second ? slow2 : slow).push_back(cmd);
  }
  EXPECT_EQ(slow, (std::vector<json::Value>{
                      {"ps", "--quiet", "--all", "--filter", "volume=" + Dir("slow")},
                      {"inspect", "--type", "container", "--format", "{{.Id}} {{json .Mounts}}",
                       "dec0de01", "fa4ec0de"},
                      {"kill", "fa4ec0de"},
                      {"rm", "--force", "fa4ec0de"},
                  }));
  EXPECT_EQ(slow2, (std::vector<json::Value>{
                       {"ps", "--quiet", "--all", "--filter", "volume=" + Dir("slow2")},
                       {"inspect", "--type", "container", "--format", "{{.Id}} {{json .Mounts}}",
                        "dec0de02"},
                   }));
  // The other containers are still there.
  EXPECT_EQ(Entries(tmp_.path() / "engine"), (std::vector<std::string>{"dec0de01.json", "dec0de02.json"}));
  EXPECT_EQ(node_->metrics()->jobs.value(metrics::JobOutcome::kDeadline), 2u);
  EXPECT_EQ(node_->metrics()->job_container_cleanups.value(), 2u);
}

TEST_F(GridJobTest, JobDirectoryCannotBeMade) {
  Connect();
  // A file where the job directory would go.
  fs::create_directories(work_);
  std::ofstream(work_ / "taken") << "a file";
  Assign({{"id", "taken"}, {"type", "echo.v1"}});
  ASSERT_TRUE(Final("taken"));
  EXPECT_EQ(Trace("taken"), (std::vector<std::string>{
                                "job.accepted", "job.failed: mkdir " + Dir("taken") + ": Not a directory"}));
  EXPECT_EQ(ReadAll(work_ / "taken"), "a file");
  fs::remove(work_ / "taken");

  // A working directory nobody may write. As root, permissions do not stop
  // a mkdir: the read-only disk of JobFaultTest.DiskFaults covers that case.
  if (::geteuid() == 0) return;
  const fs::path ro = tmp_.path() / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  auto cfg = std::make_shared<config::Config>(*cfg_);
  cfg->Node.WorkingDir = (ro / "work").string();
  cfg_ = cfg;
  Disconnect();
  Connect();
  Assign({{"id", "ro"}, {"type", "echo.v1"}});
  ASSERT_TRUE(Final("ro"));
  const auto trace = Trace("ro");
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0], "job.accepted");
  EXPECT_EQ(trace[1].rfind("job.failed: mkdir " + (ro / "work").string() + ": ", 0), 0u) << trace[1];
}

// With one slot: a job waits for the previous one's final message, the
// removal of its directory and its slot, also a job that is then refused;
// nothing is sent while a job waits.
TEST_F(GridJobTest, OneSlotServesJobsInArrivalOrder) {
  Connect();
  const fs::path gate = tmp_.path() / "gate";
  const fs::path started = tmp_.path() / "started";
  Assign({{"id", "A"},
          {"type", "echo.v1"},
          {"inputJson", {{"startedTo", started.string()}, {"waitFor", gate.string()}, {"touch", "left-by-A"}}}});
  Assign({{"id", "B"}, {"type", "nope"}});
  Assign({{"id", "A"}, {"type", "echo.v1"}});  // same id, after A is over
  Assign({{"id", "C"}, {"type", "echo.v1"}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(RawJobMessages().size(), 2u) << "only A's accepted and started";
  std::ofstream(gate) << "";

  ASSERT_TRUE(Final("C"));
  std::vector<std::string> order;
  for (const auto& m : JobMessages()) order.push_back(m["jobId"].get<std::string>() + " " + m["type"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "A job.accepted", "A job.started", "A job.completed", "B job.failed",
                       "A job.accepted", "A job.started", "A job.completed", "C job.accepted",
                       "C job.started", "C job.completed"}));
  // The second A found a directory of its own, not the first one's.
  const auto msgs = JobMessages();
  EXPECT_EQ(msgs[6]["outputJson"]["dirEntries"], json::Value({"input.json"}));
}

// Jobs waiting for a slot hold no thread; they are run one after another
// on the thread of the job whose slot they take, in the order they came.
TEST_F(GridJobTest, WaitingJobsHoldNoThread) {
  Connect();
  const fs::path gate = tmp_.path() / "gate";
  const fs::path started = tmp_.path() / "started";
  Assign({{"id", "first"},
          {"type", "echo.v1"},
          {"inputJson", {{"startedTo", started.string()}, {"waitFor", gate.string()}}}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }));
  const size_t threads = td::Threads();
  constexpr int kQueued = 100;
  for (int i = 0; i < kQueued; ++i) Assign({{"id", "q" + std::to_string(i)}, {"type", "echo.v1"}});
  ASSERT_TRUE(Eventually([&] { return agent_->sem().waiting() == kQueued; }));
  // (Threads of earlier tests may still be on their way out.)
  EXPECT_LE(td::Threads(), threads);

  std::ofstream(gate) << "";
  ASSERT_TRUE(Final("q" + std::to_string(kQueued - 1)));
  std::vector<std::string> accepted;
  for (const auto& m : JobMessages()) {
    if (m["type"] == "job.accepted") accepted.push_back(m["jobId"]);
  }
  ASSERT_EQ(accepted.size(), kQueued + 1u);
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(accepted[i + 1], "q" + std::to_string(i));
}

// The node's stop: jobs still waiting for a slot fail at once, the running
// one goes on until the work is ended, and then ends as at a deadline.
TEST_F(GridJobTest, StopFailsWaitingJobsAndEndsTheRunningOne) {
  Connect();
  const fs::path gate = tmp_.path() / "gate";
  const fs::path started = tmp_.path() / "started";
  Assign({{"id", "running"},
          {"type", "echo.v1"},
          {"inputJson", {{"startedTo", started.string()}, {"waitFor", gate.string()}}}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }));
  Assign({{"id", "w1"}, {"type", "echo.v1"}});
  Assign({{"id", "w2"}, {"type", "echo.v1"}});
  ASSERT_TRUE(Eventually([&] { return agent_->sem().waiting() == 2; }));
  EXPECT_EQ(node_->inFlight().jobs, 3);

  node_->BeginStop();
  ASSERT_TRUE(Final("w2"));
  EXPECT_EQ(Trace("w1"), std::vector<std::string>{"job.failed: node is stopping"});
  EXPECT_EQ(Trace("w2"), std::vector<std::string>{"job.failed: node is stopping"});
  EXPECT_EQ(Trace("running"), (std::vector<std::string>{"job.accepted", "job.started"}));

  node_->EndWork();
  ASSERT_TRUE(Final("running"));
  EXPECT_EQ(Trace("running"), (std::vector<std::string>{"job.accepted", "job.started",
                                                        "job.failed: node stopped before the job finished"}));
  EXPECT_TRUE(node_->WaitIdle(std::chrono::steady_clock::now() + kJobWait));
}

TEST_F(GridJobTest, SameIdTwiceAtOnce) {
  cfg_->Node.MaxConcurrentJobs = 2;
  Connect();
  const fs::path gate = tmp_.path() / "gate";
  const fs::path started = tmp_.path() / "started";
  Assign({{"id", "dup"},
          {"type", "echo.v1"},
          {"inputJson", {{"startedTo", started.string()}, {"waitFor", gate.string()}}}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }));
  Assign({{"id", "dup"}, {"type", "echo.v1"}});
  ASSERT_TRUE(Eventually([&] { return Trace("dup").size() == 3; }));
  EXPECT_EQ(Trace("dup"), (std::vector<std::string>{
                              "job.accepted", "job.started",
                              "job.failed: an earlier assignment of job dup is still running on this "
                              "node; this one was not run"}));
  std::ofstream(gate) << "";
  ASSERT_TRUE(Eventually([&] { return Trace("dup").size() == 4; }));
  EXPECT_EQ(Trace("dup").back(), "job.completed");
}

// The end of the connection neither cancels nor shortens a job: the running
// one and the one waiting for its slot both run to their end on the old
// agent, their messages lost; the next connection sees none of them.
TEST_F(GridJobTest, JobsOutliveTheirConnection) {
  Connect();
  const fs::path gate = tmp_.path() / "gate";
  const fs::path started = tmp_.path() / "started";
  const fs::path second_ran = tmp_.path() / "second-ran";
  Assign({{"id", "running"},
          {"type", "echo.v1"},
          {"inputJson", {{"startedTo", started.string()}, {"waitFor", gate.string()}}}});
  Assign({{"id", "waiting"}, {"type", "echo.v1"}, {"inputJson", {{"startedTo", second_ran.string()}}}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }));
  // job.accepted and job.started are on their way: written before the end.
  ASSERT_TRUE(peer_->WaitForMessages(3, kJobWait));
  auto old_peer = peer_;
  auto old_agent = agent_;
  Disconnect();
  result_ = {};
  Connect();
  std::ofstream(gate) << "";

  ASSERT_TRUE(Eventually([&] { return fs::exists(second_ran); }));
  ASSERT_TRUE(Eventually([&] {
    const auto lines = log_.Messages();
    return std::count(lines.begin(), lines.end(), "job waiting completed") == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return Entries(work_).empty(); }));
  EXPECT_TRUE(Eventually([&] { return old_agent->sem().waiting() == 0; }));
  const auto lines = log_.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "job running completed"), 1);
  // The old connection got what was sent before its end; the new one nothing.
  EXPECT_EQ(RawJobMessages(), std::vector<std::string>{});
  std::vector<std::string> old_types;
  for (const auto& m : old_peer->Messages()) old_types.push_back(json::Value::parse(m.data)["type"]);
  EXPECT_EQ(old_types, (std::vector<std::string>{"node.hello", "job.accepted", "job.started"}));
}

}  // namespace
}  // namespace talvoro::agent
