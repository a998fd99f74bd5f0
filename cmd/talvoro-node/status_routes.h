// The routes of the node's status endpoint: what each method and path
// answers, from the node's process-wide state. Runs on the endpoint's thread.
#pragma once

#include <chrono>
#include <memory>

#include "internal/agent/node.h"
#include "internal/status/server.h"

namespace talvoro::cmd {

// What the routes answer from; lives as long as the endpoint.
struct StatusRoutes {
  std::shared_ptr<const agent::Node> node;
  // /healthz fails once the node's loops showed no sign of life for this long.
  std::chrono::seconds wedged{60};
};

// A route's method and path decide; any other method on a known path is 405
// with the route's methods in Allow, and a path of no route is 404 (405 for
// a method other than GET, as the endpoint answered when it took GET alone).
status::Response AnswerStatus(const status::Request& request, const StatusRoutes& routes);

}  // namespace talvoro::cmd
