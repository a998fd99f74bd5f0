#include "internal/config/config.h"

#include "internal/platform/platform.h"

namespace talvoro::config {

Result<Config> Load(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(std::move(data.error()));
  auto cfg = Decode(*data);
  if (!cfg) return cfg;
  if (cfg->Node.WorkingDir.empty()) cfg->Node.WorkingDir = "./talvoro-work";
  if (cfg->Node.MaxConcurrentJobs == 0) cfg->Node.MaxConcurrentJobs = 1;
  return cfg;
}

Status Config::Save(const std::string& path) const {
  // Written to a temporary file and renamed over the old one, so a failed
  // write never leaves the node without its identity.
  return platform::WriteFileAtomic(path, Encode(*this), 0600);
}

}  // namespace talvoro::config
