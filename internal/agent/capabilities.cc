// The capability report of the greeting: what this machine offers.
#include <string>
#include <vector>

#include "internal/agent/capabilities.h"
#include "internal/format/format.h"
#include "internal/log/log.h"
#include "internal/platform/platform.h"

namespace talvoro::agent {
namespace {

// Counted once: the report of every connection of this process agrees.
int cpuCores() {
  static const int cores = platform::UsableCPUs();
  return cores;
}

}  // namespace

json::Value DetectCapabilities(const config::Config& cfg, metrics::Metrics* metrics) {
  const bool docker = platform::LookPath("docker").has_value();
  const bool nvidia = platform::LookPath("nvidia-smi").has_value();
  const std::vector<std::string> models = realtimeModels(cfg, metrics);

  json::Value loaded = json::Value::array();
  for (const auto& m : models) loaded.push_back(m);

  return {
      {"arch", std::string(platform::ArchName())},
      {"cpuCores", cpuCores()},
      {"dockerAvailable", docker},
      {"loadedModels", std::move(loaded)},
      {"modes", advertisedModes(cfg, models)},
      {"nvidiaAvailable", nvidia},
      {"os", std::string(platform::OSName())},
  };
}

json::Value advertisedModes(const config::Config& cfg,
                            const std::vector<std::string>& models) {
  const auto& modes = cfg.Node.Modes;
  if (!models.empty()) {
    if (!modes) return nullptr;
    return json::Value(*modes);
  }
  // Without models the node must not claim realtime; the result is a list
  // of its own, never null.
  json::Value kept = json::Value::array();
  if (modes) {
    for (const auto& m : *modes) {
      if (m != "realtime") kept.push_back(m);
    }
  }
  return kept;
}

std::vector<std::string> realtimeModels(const config::Config& cfg, metrics::Metrics* metrics) {
  const auto& rt = cfg.Realtime;
  if (!rt.Enabled) return {};
  const auto count = [metrics](bool ok) {
    if (metrics) metrics->model_discovery.Inc(ok ? metrics::Discovery::kOk : metrics::Discovery::kFailed);
  };

  if (rt.Models && !rt.Models->empty()) {
    // The configured list is advertised as it is; discovery only proves
    // that the backend answers.
    auto found = discoverModels(cfg);
    count(found.has_value());
    if (!found) {
      logging::Print(format::EscapeControls("realtime: backend " + rt.BaseURL + " unreachable (" +
                                            found.error().message() +
                                            ") — not advertising realtime"));
      return {};
    }
    return *rt.Models;
  }

  auto found = discoverModels(cfg);
  count(found.has_value());
  if (!found) {
    logging::Print(format::EscapeControls("realtime: model discovery from " + rt.BaseURL +
                                          " failed (" + found.error().message() +
                                          ") — not advertising realtime"));
    return {};
  }
  // The model ids are the backend's text: one line whatever they hold.
  logging::Print(format::EscapeControls("realtime: discovered " + std::to_string(found->size()) +
                                        " model(s) from " + rt.BaseURL + ": " +
                                        format::List(*found)));
  return std::move(*found);
}

}  // namespace talvoro::agent
