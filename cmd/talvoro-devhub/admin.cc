// The hub's admin interface: loopback clients only (see hub.h for the
// endpoints).

#include <algorithm>
#include <utility>

#include "cmd/talvoro-devhub/hub.h"
#include "internal/format/ascii.h"
#include "internal/json/members.h"
#include "internal/log/log.h"

namespace talvoro::devhub {
namespace {

constexpr std::string_view kNDJSON = "application/x-ndjson";

bool IsJSONContentType(std::string_view value) {
  const std::string_view media = value.substr(0, value.find(';'));
  std::string_view trimmed = media;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  return format::EqualFoldASCII(trimmed, "application/json");
}

// Ends the follower when its client goes away while nothing is written.
asio::awaitable<void> WatchClient(std::shared_ptr<HttpConn> conn,
                                  std::shared_ptr<Follower> follower) {
  co_await conn->WaitUntilClientLeaves();
  follower->gone = true;
  follower->wake.cancel();
}

}  // namespace

std::optional<std::string> Hub::NotLocal(const HttpConn& conn, const Request& req,
                                         std::string_view what, std::string_view log_name) {
  // Pushing work to nodes is for the person at this machine. The Host must
  // name the loopback interface too, which keeps a web page in that person's
  // browser out (a page that rebinds its own name to 127.0.0.1 still sends
  // its name).
  if (!IsLoopback(conn.peer().address())) {
    logging::Print(std::string(log_name) + " request from " + FormatEndpoint(conn.peer()) +
                   " refused");
    return std::string(what) + " answers loopback clients only";
  }
  if (!IsLoopbackHost(req[http::field::host])) {
    return std::string(what) + " answers for a loopback host only";
  }
  return std::nullopt;
}

asio::awaitable<bool> Hub::Admin(std::shared_ptr<HttpConn> conn, Request req) {
  if (std::optional<std::string> refusal = NotLocal(*conn, req, "the admin interface", "admin")) {
    co_return co_await conn->ReplyError(req, http::status::forbidden, *refusal);
  }
  const std::string path(TargetPath(req.target()));
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  // A POST must be JSON, which a browser sends across sites only after a
  // preflight request that this server never approves.
  if (post && !IsJSONContentType(req[http::field::content_type])) {
    co_return co_await conn->ReplyError(req, http::status::unsupported_media_type,
                                        "send the body as Content-Type: application/json");
  }

  if (path == "/admin/nodes") {
    if (!get) co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use GET");
    co_return co_await ListNodes(std::move(conn), std::move(req));
  }
  if (path == "/admin/events") {
    if (!get) co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use GET");
    co_return co_await FollowEvents(std::move(conn), std::move(req));
  }
  constexpr std::string_view kNodes = "/admin/nodes/";
  if (path.starts_with(kNodes)) {
    const std::string rest = path.substr(kNodes.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && slash > 0) {
      std::string node_id = rest.substr(0, slash);
      std::string action = rest.substr(slash + 1);
      if (action == "jobs" || action == "chats" || action == "messages") {
        if (!post) {
          co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use POST");
        }
        co_return co_await Push(std::move(conn), std::move(req), std::move(node_id),
                                std::move(action));
      }
    }
  }
  co_return co_await conn->ReplyError(req, http::status::not_found, "no such admin endpoint");
}

asio::awaitable<bool> Hub::ListNodes(std::shared_ptr<HttpConn> conn, Request req) {
  json::Value nodes = json::Value::array();
  for (const auto& [id, session] : online_) nodes.push_back(session->Describe());
  json::Value answer = json::Value::object();
  answer["nodes"] = std::move(nodes);
  co_return co_await conn->ReplyJSON(req, http::status::ok, answer);
}

asio::awaitable<bool> Hub::FollowEvents(std::shared_ptr<HttpConn> conn, Request req) {
  auto follower = std::make_shared<Follower>(io_.get_executor());
  follower->kind = Follower::Kind::kEvents;
  follower->node_id = QueryParam(req.target(), "node");
  follower->heartbeats = QueryParam(req.target(), "heartbeats") == "1";

  // The first line tells the client that it is following from now on, and
  // who is connected at this moment.
  json::Value ids = json::Value::array();
  for (const auto& [id, session] : online_) ids.push_back(id);
  json::Value first = json::Value::object();
  first["event"] = "following";
  first["nodes"] = std::move(ids);
  follower->lines.push_back(json::Write(first) + "\n");
  co_return co_await Follow(std::move(conn), std::move(req), std::move(follower));
}

asio::awaitable<bool> Hub::Push(std::shared_ptr<HttpConn> conn, Request req, std::string node_id,
                                std::string action) {
  const auto session = online_.find(node_id);
  if (session == online_.end()) {
    co_return co_await conn->ReplyError(req, http::status::not_found,
                                        "node " + node_id + " is not connected");
  }
  std::optional<json::Value> body = json::ParseObject(req.body());
  if (!body) {
    co_return co_await conn->ReplyError(req, http::status::bad_request,
                                        "the body must be one JSON object");
  }

  // A pushed job or chat gets an id when it has none, so that its replies
  // can be told apart; the node answers with "" for an id that is not a
  // string, so that is what its replies are matched by.
  const auto fresh_id = [](const char* prefix) {
    Result<std::string> suffix = RandomHex(6);
    return std::string(prefix) + (suffix ? *suffix : "0");
  };

  json::Value msg;
  auto follower = std::make_shared<Follower>(io_.get_executor());
  follower->session = session->second.get();
  if (action == "jobs") {
    if (!body->contains("id")) (*body)["id"] = fresh_id("job-");
    follower->kind = Follower::Kind::kJob;
    follower->id = json::StringMemberOrEmpty(*body, "id");
    msg = json::Value::object();
    msg["type"] = "job.assign";
    msg["job"] = std::move(*body);
  } else if (action == "chats") {
    if (!body->contains("requestId")) (*body)["requestId"] = fresh_id("chat-");
    follower->kind = Follower::Kind::kChat;
    follower->id = json::StringMemberOrEmpty(*body, "requestId");
    follower->text = QueryParam(req.target(), "format") == "text";
    msg = std::move(*body);
    msg["type"] = "realtime.chat.request";
  } else {
    if (!json::StringMember(*body, "type")) {
      co_return co_await conn->ReplyError(req, http::status::bad_request,
                                          "a control message needs a string type");
    }
    msg = std::move(*body);
    follower.reset();
  }

  json::Value sent = json::Value::object();
  sent["event"] = "sent";
  sent["nodeId"] = node_id;
  sent["message"] = msg;
  logging::Print("admin: sent " + msg["type"].get<std::string>() + " to node " + node_id);
  if (follower) followers_.push_back(follower);  // before the node can answer
  session->second->Send(msg);
  Publish(sent, session->second.get());
  if (!follower) co_return co_await conn->ReplyJSON(req, http::status::accepted, sent);
  if (!follower->text) follower->lines.push_back(json::Write(sent) + "\n");
  co_return co_await Follow(std::move(conn), std::move(req), std::move(follower));
}

asio::awaitable<bool> Hub::Follow(std::shared_ptr<HttpConn> conn, Request req,
                                  std::shared_ptr<Follower> follower) {
  if (std::find(followers_.begin(), followers_.end(), follower) == followers_.end()) {
    followers_.push_back(follower);
  }
  bool ok = co_await conn->StartStream(req, kNDJSON);
  if (ok) Spawn(io_.get_executor(), WatchClient(conn, follower), "admin follower");

  // Step: write what arrives, until the last line is out or the client left.
  while (ok && !follower->gone) {
    while (ok && !follower->lines.empty()) {
      const std::string line = std::move(follower->lines.front());
      follower->lines.pop_front();
      ok = co_await conn->WriteChunk(line);
    }
    if (!ok || follower->finished || follower->gone) break;
    follower->wake.expires_at(asio::steady_timer::time_point::max());
    co_await follower->wake.async_wait(kAsTuple);
  }
  followers_.remove(follower);
  if (ok && !follower->gone) co_await conn->FinishStream();
  conn->Close();  // also ends WatchClient
  co_return false;
}

}  // namespace talvoro::devhub
