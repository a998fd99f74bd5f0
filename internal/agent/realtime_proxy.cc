#include "internal/agent/agent.h"

namespace talvoro::agent {

// The realtime chat proxy fills this in.
void Agent::proxyRealtime(json::Value /*msg*/) {}

}  // namespace talvoro::agent
