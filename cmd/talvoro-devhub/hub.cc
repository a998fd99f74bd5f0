/*
 * Requests enter through Handle, which picks a coroutine by path, while node sessions report back
 * through the Node... methods when a channel comes up, is refused, speaks or ends. Those reports
 * each become one JSON event for Publish, which decides which followers get it and which event is
 * the last one for a follower. online_ maps a node id to its current session and followers_ lists
 * the admin clients; both are used without locks because everything runs on the io_context's one
 * thread. Start must succeed before any of this runs, and the hub must outlive the handler it
 * gives to its server.
 */
#include "cmd/talvoro-devhub/hub.h"

#include <ctime>
#include <utility>

#include "internal/format/ascii.h"
#include "internal/format/format.h"
#include "internal/json/members.h"
#include "internal/log/log.h"

namespace talvoro::devhub {
namespace {

// The token of an "Authorization: Bearer <token>" header; empty when there
// is none.
std::string_view BearerToken(std::string_view header) {
  // The trailing space belongs to the scheme, so "Bearerabc" does not count as a token.
  constexpr std::string_view kScheme = "bearer ";
  // A header no longer than the scheme itself has no token; the length test also keeps substr
  // within the text.
  if (header.size() <= kScheme.size() ||
      !format::EqualFoldASCII(header.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  // What remains is a view into the caller's header text and is valid only as long as that text.
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  return header;
}

// A chat reply in the plain-text view: a token's text as it is (without
// control characters other than line feed and tab, which could drive the
// terminal), a line end after the answer, the error or the lost node in
// brackets.
std::string ChatText(const json::Value& event) {
  // A disconnected event has no message member, so it must be handled before the lookups below.
  // The other events a chat follower gets are messages whose type starts with "realtime.chat.".
  if (event["event"] == "disconnected") {
    return "\n[node disconnected: " + json::FormatValue(event["reason"]) + "]\n";
  }
  const json::Value& message = event["message"];
  const std::string& type = message["type"].get_ref<const std::string&>();
  if (type == "realtime.chat.done") return "\n";
  if (type == "realtime.chat.error") {
    const auto it = message.find("message");
    return "\n[error: " + (it == message.end() ? "" : json::FormatValue(*it)) + "]\n";
  }
  const auto text = message.find("text");
  if (text == message.end() || !text->is_string()) return "";
  std::string out;
  for (char c : text->get_ref<const std::string&>()) {
    // Compared as unsigned so that UTF-8 bytes from 0x80 up pass; as a signed char they would be
    // negative and fail the 0x20 test. ESC (0x1b) is dropped, so "\x1b[2J" comes out as the
    // harmless text "[2J".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u != 0x7f) || c == '\n' || c == '\t') out += c;
  }
  return out;
}

}  // namespace

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // This text is the answer if gmtime_r cannot convert the time.
  char text[32] = "1970-01-01T00:00:00Z";
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return text;
}

Hub::Hub(asio::io_context& io, HubOptions options, Registry registry)
    : io_(io), options_(std::move(options)), registry_(std::move(registry)) {}

// The address is parsed first, so a bad one fails before the state file is read, and listening
// comes last, so no request can arrive before the registry is loaded. A failure at any step
// returns the error and leaves no hub behind.
Result<std::unique_ptr<Hub>> Hub::Start(asio::io_context& io, HubOptions options) {
  Result<tcp::endpoint> endpoint = ParseListenAddress(options.listen);
  if (!endpoint) return Fail(endpoint.error());
  Result<Registry> registry = Registry::Open(options.account, options.state_path);
  if (!registry) return Fail(registry.error());

  // options is moved from here on; the account, the state path and the listen address have already
  // been used above.
  std::unique_ptr<Hub> hub(new Hub(io, std::move(options), std::move(*registry)));
  // The handler keeps this raw pointer. It stays valid when the hub is returned because only the
  // unique_ptr moves, not the object.
  Hub* self = hub.get();
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Listen(
      io, *endpoint, [self](std::shared_ptr<HttpConn> conn, Request req) {
        return self->Handle(std::move(conn), std::move(req));
      });
  if (!server) return Fail(server.error());
  hub->server_ = std::move(*server);
  return hub;
}

asio::awaitable<bool> Hub::Handle(std::shared_ptr<HttpConn> conn, Request req) {
  const std::string path(TargetPath(req.target()));
  const bool post = req.method() == http::verb::post;

  if (path == "/ws/nodes") {
    // Checked before the stream is taken over, while an ordinary HTTP answer can still be written.
    if (!websocket::is_upgrade(req)) {
      co_return co_await conn->ReplyError(req, http::status::upgrade_required,
                                          "the control channel is a WebSocket");
    }
    // From here the session owns the stream and runs in a coroutine of its own. The false below
    // ends the HTTP request loop, which must not read from this connection again.
    auto session = std::make_shared<NodeSession>(*this, conn->TakeStream(), conn->peer());
    Spawn(io_.get_executor(), NodeSession::Run(std::move(session), std::move(req)),
          "control channel");
    co_return false;
  }
  if (path == "/api/auth/login") {
    if (!post) co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use POST");
    co_return co_await SignIn(std::move(conn), std::move(req));
  }
  if (path == "/api/nodes/register") {
    if (!post) co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use POST");
    co_return co_await RegisterNode(std::move(conn), std::move(req));
  }
  if (path == "/" || path == "/console.js" || path == "/console.css") {
    co_return co_await Console(std::move(conn), std::move(req));
  }
  // The slash in the prefix matters: "/admin/nodes" matches, but "/administrator" falls through to
  // the 404.
  if (path == "/admin" || path.starts_with("/admin/")) {
    co_return co_await Admin(std::move(conn), std::move(req));
  }
  co_return co_await conn->ReplyError(req, http::status::not_found, "no such endpoint");
}

asio::awaitable<bool> Hub::SignIn(std::shared_ptr<HttpConn> conn, Request req) {
  const std::optional<json::Value> body = json::ParseObject(req.body());
  // A body that is not an object and a member that is missing or not a string all end up as
  // nullopt and share the 400 below.
  const std::optional<std::string> email =
      body ? json::StringMember(*body, "email") : std::nullopt;
  const std::optional<std::string> password =
      body ? json::StringMember(*body, "password") : std::nullopt;
  if (!email || !password) {
    co_return co_await conn->ReplyError(req, http::status::bad_request,
                                        "expected a JSON object with string email and password");
  }
  // The answer has two layers: a failed Result is the hub's own trouble (500), an empty optional
  // inside a good Result means wrong credentials (401).
  Result<std::optional<std::string>> token = registry_.SignIn(*email, *password);
  if (!token) {
    logging::Print("sign-in: " + token.error().message());
    co_return co_await conn->ReplyError(req, http::status::internal_server_error,
                                        token.error().message());
  }
  if (!*token) {
    // The email is text from the client and is logged quoted; the password is not logged.
    logging::Print("sign-in refused for " + format::Quote(*email) + " from " +
                   FormatEndpoint(conn->peer()));
    co_return co_await conn->ReplyError(req, http::status::unauthorized,
                                        "wrong email or password");
  }
  logging::Print("signed in " + format::Quote(*email) + " from " + FormatEndpoint(conn->peer()));
  json::Value answer = json::Value::object();
  answer["accessToken"] = std::move(**token);
  co_return co_await conn->ReplyJSON(req, http::status::ok, answer);
}

// The token is checked before the body is looked at, so a client that has not signed in gets 401
// whatever it sends.
asio::awaitable<bool> Hub::RegisterNode(std::shared_ptr<HttpConn> conn, Request req) {
  if (!registry_.TokenValid(BearerToken(req[http::field::authorization]))) {
    co_return co_await conn->ReplyError(req, http::status::unauthorized,
                                        "missing or unknown bearer token: sign in first");
  }
  const std::optional<json::Value> body = json::ParseObject(req.body());
  std::string name;
  std::vector<std::string> job_types;
  // Both members are optional: "{}" registers a node with an empty name and no job types. A member
  // that is present with the wrong type makes the whole request a 400.
  bool valid = body.has_value();
  if (valid) {
    if (const auto it = body->find("name"); it != body->end()) {
      valid = it->is_string();
      if (valid) name = it->get<std::string>();
    }
    if (const auto it = body->find("supportedJobTypes"); valid && it != body->end()) {
      valid = it->is_array();
      // When supportedJobTypes is not an array the loop runs over an empty one, and valid stays
      // false. One element that is not a string, as in ["echo.v1", 1], refuses the whole list.
      for (const auto& t : valid ? *it : json::Value::array()) {
        if (!t.is_string()) {
          valid = false;
          break;
        }
        job_types.push_back(t.get<std::string>());
      }
    }
  }
  if (!valid) {
    co_return co_await conn->ReplyError(
        req, http::status::bad_request,
        "expected a JSON object with a string name and a list of strings supportedJobTypes");
  }
  Result<Registration> registration = registry_.Register(name, std::move(job_types));
  if (!registration) {
    logging::Print("registration: " + registration.error().message());
    co_return co_await conn->ReplyError(req, http::status::internal_server_error,
                                        registration.error().message());
  }
  logging::Print("registered node " + registration->node_id + " named " + format::Quote(name));
  json::Value answer = json::Value::object();
  answer["nodeId"] = registration->node_id;
  answer["nodeKey"] = registration->node_key;
  co_return co_await conn->ReplyJSON(req, http::status::created, answer);
}

void Hub::NodeOnline(const std::shared_ptr<NodeSession>& session) {
  // For an id that is not online yet this creates an empty slot, which is filled below.
  auto& slot = online_[session->node_id()];
  if (slot) {
    // The newest connection wins: the older one is most likely a connection
    // whose loss the hub has not noticed yet.
    logging::Print("node " + session->node_id() + " connected again from " + session->remote() +
                   "; closing its connection from " + slot->remote());
    slot->Close("replaced by a newer connection");
  }
  slot = session;
  logging::Print("node " + session->node_id() + " connected from " + session->remote());

  json::Value event = json::Value::object();
  event["event"] = "connected";
  event["nodeId"] = session->node_id();
  event["node"] = session->Describe();
  Publish(event, session.get());
}

// claimed_id is only what the greeting said, not a proven identity. With no session to pass on,
// the event can reach followers of events but not those of a job or chat.
void Hub::NodeRejected(const std::string& remote, const json::Value& claimed_id,
                       const std::string& reason) {
  logging::Print("control channel from " + remote + ": hello.rejected (" + reason + ")");
  json::Value event = json::Value::object();
  event["event"] = "rejected";
  event["nodeId"] = claimed_id;
  event["remote"] = remote;
  event["reason"] = reason;
  Publish(event, nullptr);
}

void Hub::NodeMessage(const NodeSession& session, const json::Value& msg) {
  json::Value event = json::Value::object();
  event["event"] = "message";
  event["nodeId"] = session.node_id();
  event["message"] = msg;
  Publish(event, &session);
}

void Hub::NodeMalformed(const NodeSession& session, const std::string& detail) {
  logging::Print("node " + session.node_id() + ": skipped a message: " + detail);
  json::Value event = json::Value::object();
  event["event"] = "malformed";
  event["nodeId"] = session.node_id();
  event["detail"] = detail;
  Publish(event, &session);
}

void Hub::NodeClosed(const NodeSession& session, const std::string& reason) {
  logging::Print("node " + session.node_id() + " disconnected: " + reason);
  // A session that was replaced also ends here, after its successor has taken the slot. Comparing
  // the pointers keeps the late report from removing the newer connection.
  if (const auto it = online_.find(session.node_id());
      it != online_.end() && it->second.get() == &session) {
    // This may drop the hub's last reference to the session, which is still read below, so the
    // caller must hold one of its own.
    online_.erase(it);
  }
  json::Value event = json::Value::object();
  event["event"] = "disconnected";
  event["nodeId"] = session.node_id();
  event["reason"] = reason;
  Publish(event, &session);
}

// Every event needs a string "event" member, and a "message" event a message with a string "type";
// both are read here without a check.
void Hub::Publish(const json::Value& event, const NodeSession* from) {
  const std::string& kind = event["event"].get_ref<const std::string&>();
  const json::Value* message = event.contains("message") ? &event["message"] : nullptr;
  const json::Value* type = message ? &(*message)["type"] : nullptr;
  const std::string line = json::Write(event) + "\n";

  for (const std::shared_ptr<Follower>& f : followers_) {
    // Skipping finished followers guarantees that nothing is queued after the last line.
    if (f->finished || f->gone) continue;
    bool wanted = false;
    bool last = false;
    if (f->kind == Follower::Kind::kEvents) {
      // An event without a nodeId reaches only followers that named no node.
      const bool node_matches = f->node_id.empty() || (event.contains("nodeId") &&
                                                       event["nodeId"] == f->node_id);
      const bool heartbeat = type != nullptr && *type == "node.heartbeat";
      // Work is matched by connection, not by node id, so a node that reconnects cannot continue a
      // stream that belongs to its earlier connection.
      wanted = node_matches && (f->heartbeats || !heartbeat);
    } else if (from != nullptr && from == f->session) {
      if (kind == "disconnected") {
        wanted = last = true;
      } else if (kind == "message") {
        const bool job = f->kind == Follower::Kind::kJob;
        const char* id_member = job ? "jobId" : "requestId";
        const std::string& t = type->get_ref<const std::string&>();
        // Prefix and id must both match: for a follower of job "job-1", a job.completed for
        // "job-0" is neither passed on nor taken as the end.
        wanted = t.starts_with(job ? "job." : "realtime.chat.") && message->contains(id_member) &&
                 (*message)[id_member] == f->id;
        last = wanted && (job ? t == "job.completed" || t == "job.failed"
                              : t == "realtime.chat.done" || t == "realtime.chat.error");
      }
    }
    if (!wanted) continue;
    f->lines.push_back(f->text ? ChatText(event) : line);
    f->finished = last;
    // The line and finished are set before the wake-up, so a coroutine waiting on the timer finds
    // both when it resumes.
    f->wake.cancel();
  }
}

}  // namespace talvoro::devhub
