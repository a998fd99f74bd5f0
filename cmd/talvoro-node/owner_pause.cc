#include "cmd/talvoro-node/owner_pause.h"

#include <filesystem>
#include <system_error>

#include "internal/json/json.h"
#include "internal/platform/platform.h"

namespace talvoro::cmd {

Status OwnerPause::Restore() {
  std::error_code ec;
  const auto status = std::filesystem::status(path_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  bool paused = true;
  Status result;
  auto text = platform::ReadFile(path_);
  if (!text) {
    result = Fail(std::move(text.error()));
  } else {
    const auto doc = json::ParseObject(*text);
    const auto member = doc ? doc->find("paused") : json::Value::const_iterator();
    if (!doc || member == doc->end() || !member->is_boolean()) {
      result = Fail(Error(path_ + ": not a pause state (want {\"paused\":true|false})"));
    } else {
      paused = member->get<bool>();
    }
  }
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  if (paused) sink_.SetPauseReason(agent::PauseSource::kOwner, agent::PauseReason{kPausedByOwner, {}});
  return result;
}

Status OwnerPause::Set(bool paused) {
  std::lock_guard lock(mu_);
  // The file first: a pause that could not be kept would end at a restart.
  const std::string doc = json::Write(json::Value{{"paused", paused}}) + "\n";
  if (auto written = platform::WriteFileAtomic(path_, doc, 0600); !written) return written;
  paused_ = paused;
  sink_.SetPauseReason(agent::PauseSource::kOwner,
                       paused ? std::optional(agent::PauseReason{kPausedByOwner, {}}) : std::nullopt);
  return {};
}

bool OwnerPause::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

}  // namespace talvoro::cmd
