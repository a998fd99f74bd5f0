#include "cmd/talvoro-node/status_routes.h"

#include <string>
#include <string_view>

namespace talvoro::cmd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kText = "text/plain; charset=utf-8";

status::Response Healthz(const status::Request&, const StatusRoutes& r) {
  const auto quiet = Clock::now() - r.node->lastSignOfLife();
  if (quiet < r.wedged) return {200, kText, "ok\n", {}};
  return {503, kText,
          "main loop silent for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) +
              "s\n",
          {}};
}

status::Response Readyz(const status::Request&, const StatusRoutes& r) {
  if (auto reason = r.node->NotReadyReason()) return {503, kText, *reason + "\n", {}};
  return {200, kText, "ready\n", {}};
}

status::Response Metrics(const status::Request&, const StatusRoutes& r) {
  return {200, "text/plain; version=0.0.4; charset=utf-8", r.node->metrics()->Render(), {}};
}

using Answer = status::Response (*)(const status::Request&, const StatusRoutes&);
struct Route {
  std::string_view method;
  std::string_view path;
  Answer answer;
};

// One entry per method and path; a path may have several methods.
constexpr Route kRoutes[] = {
    {"GET", "/healthz", &Healthz},
    {"GET", "/readyz", &Readyz},
    {"GET", "/metrics", &Metrics},
};

status::Response MethodNotAllowed(std::string allow) {
  return {405, kText, "method not allowed\n", {{"Allow", std::move(allow)}}};
}

}  // namespace

status::Response AnswerStatus(const status::Request& request, const StatusRoutes& routes) {
  std::string allow;
  for (const Route& route : kRoutes) {
    if (route.path != request.path) continue;
    if (route.method == request.method) return route.answer(request, routes);
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  if (!allow.empty()) return MethodNotAllowed(allow);
  if (request.method != "GET") return MethodNotAllowed("GET");
  return {404, kText, "not found\n", {}};
}

}  // namespace talvoro::cmd
