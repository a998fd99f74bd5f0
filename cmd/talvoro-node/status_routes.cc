#include "cmd/talvoro-node/status_routes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/format/ascii.h"
#include "internal/json/json.h"
#include "internal/platform/platform.h"

namespace talvoro::cmd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

std::string UTC(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  char buf[32] = "";
  if (const auto tm = platform::UTCTime(t)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &*tm);
  return buf;
}

std::string HourMinute(int minute) {
  const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return two(minute / 60) + ":" + two(minute % 60);
}

// The node's state changes from one request to the next: no cache keeps it.
status::Response Json(int status, const json::Value& doc) {
  return {status, kJson, json::Write(doc) + "\n",
          {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}};
}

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
  // The stop says so first; then the pause with its reason.
  if (r.pause && !r.node->stopping()) {
    if (auto reason = r.pause->InForce()) return {503, kText, reason->line + "\n", {}};
  }
  if (auto reason = r.node->NotReadyReason()) return {503, kText, *reason + "\n", {}};
  return {200, kText, "ready\n", {}};
}

status::Response Metrics(const status::Request&, const StatusRoutes& r) {
  return {200, "text/plain; version=0.0.4; charset=utf-8", r.node->metrics()->Render(), {}};
}

status::Response NotFound() { return {404, kText, "not found\n", {}}; }

bool LoopbackIP(std::string_view ip) { return ip == "::1" || ip.rfind("127.", 0) == 0; }

// Whether a read of the owner's (the page, its assets, the node's state and
// history) is refused. On a loopback endpoint it must name the endpoint in
// its Host, as the actions must: a web page that rebinds its own name to
// 127.0.0.1 then cannot read what the node did. On any other address the
// page is for whoever reaches it.
bool OwnersReadRefused(const status::Request& req, const StatusRoutes& r) {
  if (!r.endpoint || !r.endpoint->Loopback()) return false;
  const std::string* host = req.Header("host");
  return !host || !r.endpoint->Names(*host);
}

status::Response Forbidden() {
  return {403, kText, "forbidden: the Host header does not name this endpoint\n", {}};
}

status::Response OwnersPage(const status::Request&, const StatusRoutes& r) {
  return r.page ? r.page->Page() : NotFound();
}
status::Response OwnersScript(const status::Request&, const StatusRoutes& r) {
  return r.page ? r.page->Script() : NotFound();
}
status::Response OwnersStyle(const status::Request&, const StatusRoutes& r) {
  return r.page ? r.page->Style() : NotFound();
}
status::Response OwnersIcon(const status::Request&, const StatusRoutes& r) {
  return r.page ? r.page->Icon() : NotFound();
}
status::Response UsageJSON(const status::Request& request, const StatusRoutes& r) {
  return r.page ? r.page->Usage(request) : NotFound();
}

json::Value TextList(const config::TextList& list) {
  json::Value out = json::Value::array();
  if (list) {
    for (const auto& item : *list) out.push_back(item);
  }
  return out;
}

// url with the password of its userinfo ("user:password@host") shown as
// "***", as error texts show it: an address that carries one is still a
// credential.
std::string WithoutPassword(std::string url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.replace(colon + 1, at - colon - 1, "***");
}

// The node's state as the owner's tools read it. Never a secret: neither
// the node key, the backend key, a proxy's password nor the action token.
json::Value StatusDocument(const StatusRoutes& r) {
  json::Value doc = json::Value::object();
  const auto readiness = r.node->readiness();
  json::Value connection = {{"connected", readiness.connected}, {"since", UTC(readiness.since)}};
  if (!readiness.rejected.empty()) connection["rejected"] = readiness.rejected;
  const auto cfg = r.config ? r.config->Current() : nullptr;
  if (cfg) connection["server"] = WithoutPassword(agent::ChannelURL(cfg->Node.APIURL));
  connection["lastError"] = nullptr;
  if (r.connection) {
    if (auto last = r.connection->last()) {
      connection["lastError"] = last->error;
      connection["lastErrorAt"] = UTC(last->at);
    }
  }
  doc["connection"] = std::move(connection);

  json::Value pause = {{"paused", false}, {"reasons", json::Value::array()}};
  if (r.pause) {
    const auto snap = r.pause->snapshot();
    pause["paused"] = snap.paused;
    pause["inEffect"] = snap.in_effect;
    if (snap.since) pause["since"] = UTC(*snap.since);
    if (const auto in_force = r.pause->InForce()) {
      pause["reason"] = in_force->line;
      if (in_force->until) pause["until"] = UTC(*in_force->until);
    }
    for (const auto& entry : snap.reasons) {
      json::Value reason = {{"source", std::string(agent::PauseSourceName(entry.source))},
                            {"line", entry.reason.line}};
      if (entry.reason.until) reason["until"] = UTC(*entry.reason.until);
      pause["reasons"].push_back(std::move(reason));
    }
  }
  doc["paused"] = pause["paused"];
  doc["pause"] = std::move(pause);

  const auto now = Clock::now();
  json::Value jobs = json::Value::array();
  for (const auto& job : r.node->runningJobs()) {
    jobs.push_back({{"id", job.id},
                    {"type", job.type},
                    {"runningSeconds",
                     std::chrono::duration_cast<std::chrono::seconds>(now - job.since).count()}});
  }
  doc["jobs"] = std::move(jobs);
  json::Value chats = {{"open", r.node->inFlight().chats}};
  if (const metrics::Metrics* m = r.node->metrics()) {
    chats["tokensRelayed"] = m->chat_tokens.value();
  }
  doc["chats"] = std::move(chats);

  if (cfg) {
    // Who the node is, for the owner's page: its name and id, never its key.
    doc["node"] = {{"name", cfg->Node.Name}, {"id", cfg->Node.NodeID}};
    const auto& n = cfg->Node;
    doc["limits"] = {{"allowedJobTypes", TextList(n.AllowedJobTypes)},
                     {"maxConcurrentJobs", n.MaxConcurrentJobs},
                     {"maxCpuPercent", n.Limits.MaxCpuPercent},
                     {"maxGpuPercent", n.Limits.MaxGpuPercent},
                     {"maxGpuTempC", n.Limits.MaxGpuTempC},
                     {"maxPowerWatts", n.Limits.MaxPowerWatts},
                     {"maxJobSeconds", n.Limits.MaxJobSeconds},
                     {"maxDiskMb", n.Limits.MaxDiskMb}};
    static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    json::Value schedule = json::Value::array();
    for (const auto& span : cfg->Owner.Schedule) {
      json::Value days = json::Value::array();
      for (const int d : span.Days) days.push_back(kDays[d]);
      schedule.push_back({{"days", std::move(days)},
                          {"from", HourMinute(span.FromMinute)},
                          {"to", HourMinute(span.ToMinute)}});
    }
    doc["owner"] = {{"schedule", std::move(schedule)},
                    {"backOff",
                     {{"programs", cfg->Owner.BackOff.Programs},
                      {"cpuPercent", cfg->Owner.BackOff.CpuPercent}}},
                    {"actionTokenSet", !cfg->Owner.ActionToken.empty()}};
  }
  return doc;
}

status::Response StatusJson(const status::Request&, const StatusRoutes& r) {
  return Json(200, StatusDocument(r));
}

bool SameSecret(std::string_view a, std::string_view b) {
  // In constant time for texts of one length; the length itself is no
  // secret worth the trouble.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Why an action is refused, or nullopt. A loopback peer needs the action
// header (no browser sends it across sites without asking) and a Host that
// names this endpoint (no DNS rebinding); any other peer needs the owner's
// bearer token, and there is none unless configured.
std::optional<std::string> ActionRefused(const status::Request& req, const StatusRoutes& r) {
  if (req.loopback_peer) {
    const std::string* action = req.Header(kActionHeader);
    if (!action || *action != "1") return "actions need the header X-Talvoro-Action: 1";
    const std::string* host = req.Header("host");
    if (!host || !r.endpoint || !r.endpoint->Names(*host)) {
      return "actions need a Host header naming this endpoint";
    }
    return std::nullopt;
  }
  const auto cfg = r.config ? r.config->Current() : nullptr;
  const std::string token = cfg ? cfg->Owner.ActionToken : std::string();
  if (token.empty()) return "actions are taken from loopback peers only";
  const std::string* auth = req.Header("authorization");
  constexpr std::string_view kBearer = "bearer ";
  if (!auth || auth->size() <= kBearer.size() ||
      !format::EqualFoldASCII(std::string_view(*auth).substr(0, kBearer.size()), kBearer) ||
      !SameSecret(std::string_view(*auth).substr(kBearer.size()), token)) {
    return "actions from this peer need the owner's bearer token";
  }
  return std::nullopt;
}

status::Response OwnerAction(const status::Request& req, const StatusRoutes& r, bool pause) {
  if (auto refused = ActionRefused(req, r)) return Json(403, {{"error", *refused}});
  if (auto set = r.owner->Set(pause); !set) {
    return Json(500, {{"error", "cannot keep the owner's pause: " + set.error().message()}});
  }
  return Json(200, StatusDocument(r));
}

status::Response Pause(const status::Request& req, const StatusRoutes& r) {
  return OwnerAction(req, r, true);
}
status::Response Resume(const status::Request& req, const StatusRoutes& r) {
  return OwnerAction(req, r, false);
}

using Answer = status::Response (*)(const status::Request&, const StatusRoutes&);
// Which of the routes' parts a route needs.
// kOwnersRead: a GET of the owner's, under OwnersReadRefused.
enum class Needs { kNode, kOwner, kOwnersRead };
struct Route {
  std::string_view method;
  std::string_view path;
  Answer answer;
  Needs needs = Needs::kNode;
};

// One entry per method and path; a path may have several methods.
constexpr Route kRoutes[] = {
    {"GET", "/healthz", &Healthz},
    {"GET", "/readyz", &Readyz},
    {"GET", "/metrics", &Metrics},
    {"GET", "/", &OwnersPage, Needs::kOwnersRead},
    {"GET", "/owner.js", &OwnersScript, Needs::kOwnersRead},
    {"GET", "/owner.css", &OwnersStyle, Needs::kOwnersRead},
    {"GET", "/owner.svg", &OwnersIcon, Needs::kOwnersRead},
    {"GET", "/usage.json", &UsageJSON, Needs::kOwnersRead},
    {"GET", "/status.json", &StatusJson, Needs::kOwnersRead},
    {"POST", "/pause", &Pause, Needs::kOwner},
    {"POST", "/resume", &Resume, Needs::kOwner},
};

status::Response MethodNotAllowed(std::string allow) {
  return {405, kText, "method not allowed\n", {{"Allow", std::move(allow)}}};
}

}  // namespace

void ConnectionNotes::Ended(std::string error) {
  std::lock_guard lock(mu_);
  last_ = Last{std::move(error), std::chrono::system_clock::now()};
}

std::optional<ConnectionNotes::Last> ConnectionNotes::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void EndpointAddress::Set(std::string ip, uint16_t port) {
  std::lock_guard lock(mu_);
  ip_ = std::move(ip);
  port_ = port;
}

bool EndpointAddress::Names(std::string_view host) const {
  std::lock_guard lock(mu_);
  if (ip_.empty()) return false;
  const std::string port = ":" + std::to_string(port_);
  const bool v6 = ip_.find(':') != std::string::npos;
  const std::string own = (v6 ? "[" + ip_ + "]" : ip_) + port;
  const std::string want = format::ToLowerASCII(host);
  if (want == own) return true;
  const bool loopback_or_any = ip_ == "0.0.0.0" || ip_ == "::" || LoopbackIP(ip_);
  if (!loopback_or_any) return false;
  return want == "localhost" + port || want == "127.0.0.1" + port || want == "[::1]" + port;
}

bool EndpointAddress::Loopback() const {
  std::lock_guard lock(mu_);
  return LoopbackIP(ip_);
}

status::Response AnswerStatus(const status::Request& request, const StatusRoutes& routes) {
  std::string allow;
  for (const Route& route : kRoutes) {
    if (route.path != request.path) continue;
    if (route.needs == Needs::kOwner && (!routes.owner || !routes.pause)) continue;
    if (route.method == request.method) {
      if (route.needs == Needs::kOwnersRead && OwnersReadRefused(request, routes)) {
        return Forbidden();
      }
      return route.answer(request, routes);
    }
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  if (!allow.empty()) return MethodNotAllowed(allow);
  if (request.method != "GET") return MethodNotAllowed("GET");
  return {404, kText, "not found\n", {}};
}

}  // namespace talvoro::cmd
