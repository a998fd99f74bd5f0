// The capability report sent in the greeting, and the model discovery it
// asks the realtime backend for.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace talvoro::agent {

// The capability report sent in node.hello.
json::Value DetectCapabilities(const config::Config& cfg);

// Model ids to advertise; possibly empty, never absent.
std::vector<std::string> realtimeModels(const config::Config& cfg);
// The modes member: node.modes unchanged when models are advertised (null when
// never set), else node.modes without "realtime" entries ([] when empty).
json::Value advertisedModes(const config::Config& cfg,
                            const std::vector<std::string>& models);
// Asks realtime.baseUrl + "/models" for its model ids (4-second time-out).
Result<std::vector<std::string>> discoverModels(const config::Config& cfg);

}  // namespace talvoro::agent
