#include "cmd/talvoro-node/owner_pause.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/agent/pause.h"
#include "tests/support/temp_dir.h"

namespace talvoro::cmd {
namespace {

// The owner's pause kept across a restart: what one run sets, the next run
// restores; a file that cannot be understood keeps the node paused.
TEST(OwnerPauseTest, SurvivesARestart) {
  const testing::TempDir dir;
  const std::string path = (dir.path() / kOwnerPauseFile).string();
  {
    agent::PauseState state;
    OwnerPause owner(path, state);
    ASSERT_TRUE(owner.Restore());  // no file: not paused
    EXPECT_FALSE(state.paused());
    ASSERT_TRUE(owner.Set(true));
    EXPECT_TRUE(state.paused());
    EXPECT_EQ(state.InForce()->line, "paused by the owner");
  }
  EXPECT_EQ(testing::ReadAll(path), "{\"paused\":true}\n");
  {
    agent::PauseState state;
    OwnerPause owner(path, state);
    ASSERT_TRUE(owner.Restore());
    EXPECT_TRUE(state.paused());
    EXPECT_TRUE(owner.paused());
    ASSERT_TRUE(owner.Set(false));
    EXPECT_FALSE(state.paused());
  }
  {
    agent::PauseState state;
    OwnerPause owner(path, state);
    ASSERT_TRUE(owner.Restore());
    EXPECT_FALSE(state.paused());
  }
  dir.Write(kOwnerPauseFile, "garbage");
  agent::PauseState state;
  OwnerPause owner(path, state);
  const auto restored = owner.Restore();
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().message().find("not a pause state"), std::string::npos)
      << restored.error().message();
  EXPECT_TRUE(state.paused());
}

// A pause that cannot be kept is not taken.
TEST(OwnerPauseTest, AFileThatCannotBeWrittenChangesNothing) {
  const testing::TempDir dir;
  agent::PauseState state;
  OwnerPause owner((dir.path() / "missing" / kOwnerPauseFile).string(), state);
  EXPECT_FALSE(owner.Set(true));
  EXPECT_FALSE(state.paused());
  EXPECT_FALSE(owner.paused());
}

}  // namespace
}  // namespace talvoro::cmd
