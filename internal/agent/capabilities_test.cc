// The capability report: modes, and the realtime models found by asking the
// backend.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"

namespace talvoro::agent {
namespace {

using Modes = std::optional<std::vector<std::string>>;

TEST(AdvertisedModesTest, RealtimeOnlyWithModels) {
  const struct {
    const char* name;
    Modes modes;
    std::vector<std::string> models;
    const char* want;
  } cases[] = {
      {"no modes, models advertised", std::nullopt, {"m"}, "null"},
      {"modes kept as they are with models", Modes{{"realtime", "grid", "realtime"}}, {"m"},
       R"(["realtime","grid","realtime"])"},
      {"every realtime dropped without models", Modes{{"grid", "realtime", "realtime"}}, {},
       R"(["grid"])"},
      {"only exact realtime is dropped", Modes{{"Realtime", "realtime ", "grid"}}, {},
       R"(["Realtime","realtime ","grid"])"},
      {"no modes, no models", std::nullopt, {}, "[]"},
      {"nothing left", Modes{{"realtime"}}, {}, "[]"},
      {"empty list with models", Modes{std::vector<std::string>{}}, {"m"}, "[]"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Node.Modes = c.modes;
    EXPECT_EQ(advertisedModes(cfg, c.models).dump(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace talvoro::agent
