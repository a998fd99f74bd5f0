#include "internal/agent/agent.h"

namespace talvoro::agent {

// The grid job runner fills this in.
void Agent::runGridJob(json::Value /*job*/) {}

}  // namespace talvoro::agent
