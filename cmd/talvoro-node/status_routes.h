// The routes of the node's status endpoint: what each method and path
// answers, from the node's process-wide state. Runs on the endpoint's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/talvoro-node/owner_page.h"
#include "cmd/talvoro-node/owner_pause.h"
#include "internal/agent/node.h"
#include "internal/agent/pause.h"
#include "internal/config/live.h"
#include "internal/status/server.h"

namespace talvoro::cmd {

// How the last control connection ended, for /status.json.
class ConnectionNotes {
 public:
  void Ended(std::string error);
  struct Last {
    std::string error;
    std::chrono::system_clock::time_point at;
  };
  std::optional<Last> last() const;

 private:
  mutable std::mutex mu_;
  std::optional<Last> last_;  // guarded by mu_
};

// The endpoint's own address, known once it listens.
class EndpointAddress {
 public:
  void Set(std::string ip, uint16_t port);
  // Whether a Host header names this endpoint: its bound ip:port, and for a
  // loopback or wildcard address localhost:port and the loopback ip:port.
  bool Names(std::string_view host) const;
  // Whether the endpoint is bound to a loopback address (not the wildcard):
  // only this machine reaches it, and the owner's reads are held to Host.
  bool Loopback() const;

 private:
  mutable std::mutex mu_;
  std::string ip_;  // guarded by mu_; empty until Set
  uint16_t port_ = 0;
};

// What the routes answer from; lives as long as the endpoint. Only node is
// required: the routes of what is null are not served.
struct StatusRoutes {
  std::shared_ptr<const agent::Node> node;
  // /healthz fails once the node's loops showed no sign of life for this long.
  std::chrono::seconds wedged{60};
  std::shared_ptr<const agent::PauseState> pause;
  std::shared_ptr<OwnerPause> owner;
  std::shared_ptr<const config::Live> config;
  std::shared_ptr<const EndpointAddress> endpoint;
  std::shared_ptr<const ConnectionNotes> connection;
  // The owner's page and /usage.json; without it, their paths are 404.
  std::shared_ptr<const OwnerPage> page = nullptr;
};

// The header an action must carry from a loopback peer, and its value.
inline constexpr const char* kActionHeader = "x-talvoro-action";

// A route's method and path decide; any other method on a known path is 405
// with the route's methods in Allow, and a path of no route is 404 (405 for
// a method other than GET, as the endpoint answered when it took GET alone).
status::Response AnswerStatus(const status::Request& request, const StatusRoutes& routes);

}  // namespace talvoro::cmd
