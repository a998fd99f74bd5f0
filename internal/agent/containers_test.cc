// Finding containers by their mounts, against the fake `docker` of
// tests/support, whose engine is a table of containers in a directory.
#include "internal/agent/containers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_test_util.h"
#include "internal/json/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/search_path.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;

class ContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path fake = talvoro::testing::FakeDockerDir();
    ASSERT_TRUE(fs::exists(fake / "docker")) << "the fake docker is not built in " << fake;
    env_.Set("PATH", talvoro::testing::FakeDockerSearchPath());
    env_.Set("FAKE_DOCKER_STATE", (tmp_.path() / "engine").string());
    env_.Set("FAKE_DOCKER_LOG", (tmp_.path() / "docker.log").string());
    fs::create_directories(tmp_.path() / "engine");
  }

  void Container(const std::string& id, const std::string& source, const std::string& dest) {
    std::ofstream(tmp_.path() / "engine" / (id + ".json"))
        << json::Write({{"Id", id},
                        {"Mounts", {{{"Type", "bind"}, {"Source", source}, {"Destination", dest}}}}});
  }

  testutil::TempDir tmp_;
  talvoro::testing::ScopedEnv env_;
};

TEST_F(ContainersTest, ListInspectAndConfirm) {
  Container("a1", "/work/j1", "/job");
  Container("b2", "/srv/data", "/work/j1");  // mounts something at that path
  Container("c3", "/work/j2", "/job");
  Container("d4", "/work/sub/j3", "/job");

  auto all = listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<std::string>{"a1", "b2", "c3", "d4"}));

  // The engine's filter lists both; the mounts tell them apart.
  EXPECT_EQ(*listContainerIDs("volume=/work/j1", platform::DeadlineAfter(kEngineCommandSeconds)),
            (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(findContainers("volume=/work/j1",
                           [](const ContainerMount& m) { return mountSourceIs(m, "/work/j1"); }),
            std::vector<std::string>{"a1"});

  // A sweep: every container with a job directory of /work mounted at /job.
  EXPECT_EQ(findContainers("",
                           [](const ContainerMount& m) {
                             return m.destination == "/job" &&
                                    fs::path(m.source).parent_path() == "/work";
                           }),
            (std::vector<std::string>{"a1", "c3"}));

  // A container gone since it was listed is left out, the others still come.
  auto found = inspectContainers({"a1", "gone", "c3"}, platform::DeadlineAfter(kEngineCommandSeconds));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "a1");
  ASSERT_EQ((*found)[0].mounts.size(), 1u);
  EXPECT_EQ((*found)[0].mounts[0].source, "/work/j1");
  EXPECT_EQ((*found)[0].mounts[0].destination, "/job");
  EXPECT_EQ((*found)[1].id, "c3");

  removeContainers({"a1", "c3"});
  EXPECT_EQ(*listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds)),
            (std::vector<std::string>{"b2", "d4"}));
  removeJobContainers("/work/sub/j3");
  EXPECT_EQ(*listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds)),
            (std::vector<std::string>{"b2"}));
}

// The host paths an engine may report for a job directory: on Windows,
// Docker Desktop names C:\ inside its virtual machine.
TEST(HostPathTest, DockerDesktopFormsOfADrivePath) {
  EXPECT_EQ(engineSourceForms("/work/j1"), std::vector<std::string>{"/work/j1"});
  EXPECT_EQ(engineSourceForms("C:\\Users\\n\\work\\j1"),
            (std::vector<std::string>{"C:\\Users\\n\\work\\j1",
                                      "/run/desktop/mnt/host/c/Users/n/work/j1",
                                      "/host_mnt/c/Users/n/work/j1"}));

  const struct {
    const char* source;
    const char* dir;
    bool same;
  } cases[] = {
      {"/work/j1", "/work/j1", true},
      {"/work/j1/", "/work/j1", false},  // POSIX: the text itself
      {"/work/J1", "/work/j1", false},
      {"/host_mnt/c/work/j1", "/work/j1", false},
      {"/work/j1", "", false},
      {"C:\\Users\\n\\j1", "C:\\Users\\n\\j1", true},
      {"c:/Users/n/j1", "C:\\Users\\n\\j1", true},
      {"C:\\Users/n\\j1\\", "C:\\Users\\n\\j1", true},
      {"/run/desktop/mnt/host/c/Users/n/j1", "C:\\Users\\n\\j1", true},
      {"/run/desktop/mnt/host/C/Users/n/j1", "c:\\Users\\n\\j1", true},
      {"/host_mnt/c/Users/n/j1", "C:\\Users\\n\\j1", true},
      {"/run/desktop/mnt/host/d/Users/n/j1", "C:\\Users\\n\\j1", false},
      {"/run/desktop/mnt/host/c/Users/n/j10", "C:\\Users\\n\\j1", false},
      {"/run/desktop/mnt/host/c/Users/n", "C:\\Users\\n\\j1", false},
      {"/run/desktop/mnt/host/cc/Users/n/j1", "C:\\Users\\n\\j1", false},
      {"/mnt/host/c/Users/n/j1", "C:\\Users\\n\\j1", false},
      {"C:Users\\n\\j1", "C:\\Users\\n\\j1", false},  // relative to C:'s current directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameHostPath(c.source, c.dir), c.same) << c.source << " vs " << c.dir;
  }

  const struct {
    const char* source;
    const char* base;
    const char* entry;
  } inside[] = {
      {"/work/j1", "/work", "j1"},
      {"/work/sub/j1", "/work", ""},
      {"/work", "/work", ""},
      {"work/j1", "work", ""},  // the engine's source is absolute
      {"C:\\data\\work\\j1", "C:\\data\\work", "j1"},
      {"/run/desktop/mnt/host/c/data/work/j1", "C:\\data\\work", "j1"},
      {"/host_mnt/C/data/work/j1", "c:\\data\\work", "j1"},
      {"/run/desktop/mnt/host/c/data/work/a/j1", "C:\\data\\work", ""},
      {"/run/desktop/mnt/host/c/data/work", "C:\\data\\work", ""},
      {"/run/desktop/mnt/host/c/data/work/..", "C:\\data\\work", ""},
      {"/run/desktop/mnt/host/c/data/workx/j1", "C:\\data\\work", ""},
      {"/run/desktop/mnt/host/e/data/work/j1", "C:\\data\\work", ""},
      {"/run/desktop/mnt/host/c/j1", "C:\\", "j1"},
  };
  for (const auto& c : inside) {
    EXPECT_EQ(entryDirectlyInside(c.source, c.base), c.entry) << c.source << " in " << c.base;
  }
}

// Docker Desktop's engine matches `ps --filter volume=` against its own form
// of the source only: the job's container is found through that form and
// confirmed by its mounts.
TEST_F(ContainersTest, RemovesAJobContainerThatDockerDesktopReports) {
  Container("a1", "/run/desktop/mnt/host/c/work/j1", "/job");
  Container("b2", "/host_mnt/c/work/j2", "/job");
  Container("c3", "/run/desktop/mnt/host/c/work/j10", "/job");
  removeJobContainers("C:\\work\\j1");
  removeJobContainers("C:\\work\\j2");
  EXPECT_EQ(*listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds)),
            std::vector<std::string>{"c3"});
}

TEST_F(ContainersTest, NoDockerFindsNothing) {
  env_.Set("PATH", (tmp_.path() / "empty-bin").string());
  EXPECT_FALSE(listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds)));
  EXPECT_TRUE(findContainers("", [](const ContainerMount&) { return true; }).empty());
  removeContainers({"a1"});  // nothing to run it with; no harm
}

}  // namespace
}  // namespace talvoro::agent
