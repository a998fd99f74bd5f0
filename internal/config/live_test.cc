#include "internal/config/live.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvoro::config {
namespace {

// A reload takes the owner section and nothing else, and every listener
// hears the record then in force.
TEST(LiveTest, AReloadTakesTheOwnerSectionOnly) {
  Config loaded;
  loaded.Node.Name = "first";
  loaded.Node.MaxConcurrentJobs = 2;
  Live live(std::make_shared<const Config>(loaded));
  std::vector<std::string> heard;
  live.OnReload([&](const Config& c) { heard.push_back("a:" + c.Owner.ActionToken); });
  live.OnReload([&](const Config& c) { heard.push_back("b:" + c.Node.Name); });

  const auto before = live.Current();
  Config reread;
  reread.Node.Name = "second";
  reread.Node.MaxConcurrentJobs = 9;
  reread.Owner.ActionToken = "t";
  reread.Owner.Schedule.push_back({{1}, 0, 60});
  const auto now = live.Apply(reread);

  EXPECT_EQ(now, live.Current());
  EXPECT_EQ(now->Owner, reread.Owner);
  EXPECT_EQ(now->Node, loaded.Node);  // node.* waits for the next start
  EXPECT_EQ(heard, (std::vector<std::string>{"a:t", "b:first"}));
  // What a reader held before stays as it was.
  EXPECT_EQ(before->Owner, Owner{});
}

}  // namespace
}  // namespace talvoro::config
