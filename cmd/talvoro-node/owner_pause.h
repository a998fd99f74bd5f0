// The owner's own pause: set and cleared on the owner's request (the status
// endpoint's actions, the Windows service's Pause and Continue), and kept
// in a small state file so that a restart, a reboot included, does not
// silently resume a node its owner paused.
#pragma once

#include <mutex>
#include <string>

#include "internal/agent/pause_reasons.h"
#include "internal/errors/error.h"

namespace talvoro::cmd {

// The state file's name, in the process's working directory.
inline constexpr const char* kOwnerPauseFile = "talvoro-node-paused.json";
// The owner's reason line.
inline constexpr const char* kPausedByOwner = "paused by the owner";

class OwnerPause {
 public:
  OwnerPause(std::string path, agent::PauseSink& sink) : path_(std::move(path)), sink_(sink) {}

  // Reads the state file and sets the owner's reason when it says paused.
  // No file: not paused. A file that cannot be read or understood counts as
  // paused (the owner resumes), and the error says why.
  Status Restore();

  // Writes the state file, then sets or clears the owner's reason. A file
  // that cannot be written changes nothing and is the error.
  Status Set(bool paused);
  bool paused() const;

 private:
  const std::string path_;
  agent::PauseSink& sink_;
  mutable std::mutex mu_;
  bool paused_ = false;  // guarded by mu_
};

}  // namespace talvoro::cmd
