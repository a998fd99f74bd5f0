// The hub's side of one node's control channel.

#include <utility>

#include "cmd/talvoro-devhub/hub.h"
#include "internal/format/format.h"
#include "internal/json/members.h"
#include "internal/log/log.h"

namespace talvoro::devhub {
namespace {

// After the greeting the WebSocket layer watches the connection: a ping
// when the node has been silent for half of kIdleTimeout (its heartbeats
// come every 10 seconds), the end when it stays silent for all of it.
// kCloseTimeout bounds the closing handshake.
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kCloseTimeout{10};

// Close reasons may carry at most 123 bytes.
std::string CloseReasonText(std::string reason) {
  if (reason.size() > 123) reason.resize(123);
  return reason;
}

std::string Why(const boost::system::error_code& ec,
                const websocket::stream<beast::tcp_stream>& ws) {
  // A node that sends its close frame and then drops the connection fails
  // the rest of the closing handshake (the reply, the teardown); the frame it
  // sent still says why it went.
  if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
    return "closed by the node (code " + std::to_string(ws.reason().code) + ")";
  }
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

}  // namespace

NodeSession::NodeSession(Hub& hub, beast::tcp_stream stream, tcp::endpoint peer)
    : hub_(hub), ws_(std::move(stream)), remote_(FormatEndpoint(peer)) {}

asio::awaitable<void> NodeSession::Run(std::shared_ptr<NodeSession> self, Request upgrade) {
  co_await self->Serve(std::move(upgrade));
}

asio::awaitable<void> NodeSession::Serve(Request upgrade) {
  auto& tcp_layer = beast::get_lowest_layer(ws_);
  ws_.read_message_max(hub_.options().max_message_bytes);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, kServerName);
  }));

  // Step: the opening handshake and the greeting, together bounded by the
  // hello time-out, so a peer that connects and stays silent goes.
  tcp_layer.expires_after(hub_.options().hello_timeout);
  {
    auto [ec] = co_await ws_.async_accept(upgrade, kAsTuple);
    if (ec) {
      logging::Print("control channel from " + remote_ + ": handshake failed: " + ec.message());
      co_return;
    }
  }
  beast::flat_buffer buffer;
  {
    auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
    if (ec) {
      logging::Print("control channel from " + remote_ + " ended before node.hello: " +
                     Why(ec, ws_));
      co_return;
    }
  }

  // Step: check the greeting.
  json::Value claimed_id;
  if (std::optional<std::string> refusal =
          CheckHello(beast::buffers_to_string(buffer.data()), &claimed_id)) {
    hub_.NodeRejected(remote_, claimed_id, *refusal);
    co_await Reject(*refusal);
    co_return;
  }
  buffer.consume(buffer.size());

  // Step: online. From here the WebSocket layer's own time-outs apply (the
  // stream's must then be off).
  tcp_layer.expires_never();
  ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, kIdleTimeout, true});
  connected_at_ = std::chrono::system_clock::now();
  json::Value ok = json::Value::object();
  ok["type"] = "hello.ok";
  Send(ok);
  hub_.NodeOnline(shared_from_this());

  // Step: read until the connection ends.
  std::string why;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
    if (ec) {
      why = Why(ec, ws_);
      break;
    }
    const std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    std::optional<json::Value> msg = json::ParseObject(data);
    const json::Value* type = msg ? json::Member(*msg, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      hub_.NodeMalformed(*this, "not a JSON object with a string \"type\" (" +
                                    std::to_string(data.size()) + " bytes)");
      continue;
    }
    Record(*msg);
    hub_.NodeMessage(*this, *msg);
  }
  closing_ = true;
  hub_.NodeClosed(*this, why);
}

std::optional<std::string> NodeSession::CheckHello(const std::string& data,
                                                   json::Value* claimed_id) {
  const std::optional<json::Value> msg = json::ParseObject(data);
  const json::Value* type = msg ? json::Member(*msg, "type") : nullptr;
  if (type == nullptr || !type->is_string()) return "malformed message";
  if (*type != "node.hello") return "expected node.hello";
  const json::Value* id = json::Member(*msg, "nodeId");
  const json::Value* key = json::Member(*msg, "nodeKey");
  if (id != nullptr) *claimed_id = *id;
  if (id == nullptr || key == nullptr || !id->is_string() || !key->is_string()) {
    return "node.hello needs a string nodeId and nodeKey";
  }
  // One answer for an unknown id and a wrong key, so that the reply does not
  // tell which ids exist; the hub's own log tells the operator which it was.
  const NodeRecord* node = hub_.registry().Find(id->get_ref<const std::string&>());
  if (node == nullptr) {
    logging::Print("node.hello from " + remote_ + ": unknown node " +
                   format::Quote(id->get_ref<const std::string&>()));
    return "unknown node or wrong key";
  }
  if (!Registry::KeyMatches(*node, key->get_ref<const std::string&>())) {
    logging::Print("node.hello from " + remote_ + ": wrong key for node " + node->id);
    return "unknown node or wrong key";
  }
  node_id_ = node->id;
  if (const json::Value* c = json::Member(*msg, "capabilities")) capabilities_ = *c;
  if (const json::Value* v = json::Member(*msg, "agentVersion")) agent_version_ = *v;
  return std::nullopt;
}

asio::awaitable<void> NodeSession::Reject(const std::string& reason) {
  // Nothing else writes before the node is online, so the refusal goes out
  // directly; the hello time-out still bounds both steps.
  json::Value msg = json::Value::object();
  msg["type"] = "hello.rejected";
  msg["reason"] = reason;
  const std::string line = json::Write(msg) + "\n";
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(line), kAsTuple);
  if (!ec) {
    co_await ws_.async_close(
        websocket::close_reason(websocket::close_code::policy_error, CloseReasonText(reason)),
        kAsTuple);
  }
}

void NodeSession::Record(const json::Value& msg) {
  ++messages_;
  const json::Value* type = json::Member(msg, "type");
  if (type == nullptr || *type != "node.heartbeat") return;
  ++heartbeats_;
  last_heartbeat_ = std::chrono::system_clock::now();
  if (const json::Value* m = json::Member(msg, "metrics")) metrics_ = *m;
}

void NodeSession::Send(const json::Value& msg) {
  if (closing_) return;
  outbox_.push_back(json::Write(msg) + "\n");
  if (!writing_) {
    writing_ = true;
    Spawn(ws_.get_executor(), Drain(shared_from_this()), "control channel write");
  }
}

asio::awaitable<void> NodeSession::Drain(std::shared_ptr<NodeSession> self) {
  while (!self->outbox_.empty()) {
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(self->outbox_.front()), kAsTuple);
    if (ec) {
      // The read loop sees the broken connection and reports the end.
      self->outbox_.clear();
      self->closing_ = true;
      break;
    }
    self->outbox_.pop_front();
  }
  self->writing_ = false;
}

void NodeSession::Close(std::string reason) {
  if (closing_) return;
  closing_ = true;
  Spawn(ws_.get_executor(), CloseWith(shared_from_this(), std::move(reason)),
        "control channel close");
}

asio::awaitable<void> NodeSession::CloseWith(std::shared_ptr<NodeSession> self,
                                             std::string reason) {
  co_await self->ws_.async_close(
      websocket::close_reason(websocket::close_code::policy_error, CloseReasonText(std::move(reason))),
      kAsTuple);
}

json::Value NodeSession::Describe() const {
  json::Value v = json::Value::object();
  v["nodeId"] = node_id_;
  if (const NodeRecord* node = hub_.registry().Find(node_id_)) v["name"] = node->name;
  v["remote"] = remote_;
  v["agentVersion"] = agent_version_;
  v["capabilities"] = capabilities_;
  v["connectedAt"] = FormatUTC(connected_at_);
  v["heartbeats"] = heartbeats_;
  v["lastHeartbeatAt"] = last_heartbeat_ ? json::Value(FormatUTC(*last_heartbeat_)) : json::Value();
  v["metrics"] = metrics_;
  v["messages"] = messages_;
  return v;
}

}  // namespace talvoro::devhub
