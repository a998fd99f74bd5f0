// The start-up sweep: containers that an earlier run of this node left
// running (it was killed, crashed, or the machine lost power) hold their
// memory and CPU until something removes them.
#pragma once

#include <string>

namespace talvoro::agent {

// Removes, through the engine, the containers with a bind mount at /job whose
// source lies directly below working_dir (the node's job directories),
// confirmed with `docker inspect`; one log line for each. Without `docker`,
// or with an engine that does not answer, one log line and nothing else.
// Job directories stay: the working directory may not be the node's alone.
void sweepLeftContainers(const std::string& working_dir);

}  // namespace talvoro::agent
