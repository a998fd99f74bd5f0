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

TEST_F(ContainersTest, NoDockerFindsNothing) {
  env_.Set("PATH", (tmp_.path() / "empty-bin").string());
  EXPECT_FALSE(listContainerIDs("", platform::DeadlineAfter(kEngineCommandSeconds)));
  EXPECT_TRUE(findContainers("", [](const ContainerMount&) { return true; }).empty());
  removeContainers({"a1"});  // nothing to run it with; no harm
}

}  // namespace
}  // namespace talvoro::agent
