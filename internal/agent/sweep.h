// The start-up sweep: containers that an earlier run of this node left
// running (it was killed, crashed, or the machine lost power) hold their
// memory and CPU until something removes them.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/platform/process.h"

namespace talvoro::agent {

// How long the whole sweep may take, every engine command together: it runs
// before the node's first connection, which must not wait on an engine that
// answers slowly or cannot remove what it holds. Below the minute of silence
// after which the node counts as wedged.
inline constexpr int64_t kSweepSeconds = 45;

// Removes, through the engine, the containers with a bind mount at /job whose
// source lies directly below working_dir (the node's job directories; the
// source in any form of engineSourceForms), confirmed with `docker inspect`; one log line for each, saying whether the
// engine removed it. Without `docker`, or with an engine that does not
// answer, one log line and nothing else. Every engine command ends by until
// (one line then says how many containers were left) and by a stop through
// stop, after which the sweep ends without a word.
// Job directories stay: the working directory may not be the node's alone.
void sweepLeftContainers(const std::string& working_dir, platform::Deadline until,
                         std::stop_token stop);

}  // namespace talvoro::agent
