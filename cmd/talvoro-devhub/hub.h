// talvoro-devhub's stand-in API server: sign-in, node registration, the
// control channel at "/ws/nodes", and an admin interface (loopback clients
// only) to list the connected nodes, push work to them and follow what they
// answer.
//
// Admin interface, all JSON; every event is one line of compact JSON:
//
//   GET  /admin/nodes                  {"nodes":[...]}, the connected nodes
//   GET  /admin/events[?node=ID][&heartbeats=1]
//                                      every event, streamed, for as long as
//                                      the client stays; the first line is
//                                      {"event":"following","nodes":[ids]}
//   POST /admin/nodes/ID/jobs          body: the job object; sends job.assign
//                                      and streams the job's messages until
//                                      job.completed or job.failed
//   POST /admin/nodes/ID/chats[?format=text]
//                                      body: model, messages (and requestId);
//                                      sends realtime.chat.request and streams
//                                      the replies until done or error; as
//                                      plain text, the tokens alone
//   POST /admin/nodes/ID/messages      body: any control message; sent as is
//
// The console, a page for a browser on this machine that shows all of this
// live and pushes work through the same endpoints, is served at "/" (with
// "/console.js" and "/console.css"), to loopback clients only.
//
// Events: "following", "connected" (after hello.ok), "rejected" (a refused
// greeting), "message" (a control message from a node), "malformed" (a node
// sent something that is not a control message), "sent" (what the admin
// interface pushed), "disconnected".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/websocket.hpp>

#include "cmd/talvoro-devhub/http_server.h"
#include "cmd/talvoro-devhub/registry.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace talvoro::devhub {

namespace websocket = beast::websocket;

struct HubOptions {
  std::string listen = "127.0.0.1:8091";
  Account account;
  std::string state_path;  // empty: registrations last as long as the process
  // A node must greet within this long of connecting.
  std::chrono::milliseconds hello_timeout{std::chrono::seconds(30)};
  // A larger control message from a node ends its connection (close 1009).
  std::size_t max_message_bytes = 16u << 20;
};

class Hub;

// One node's control channel, from the WebSocket handshake to its end. It
// checks the greeting itself and then tells the hub: online, each message,
// closed.
class NodeSession : public std::enable_shared_from_this<NodeSession> {
 public:
  NodeSession(Hub& hub, beast::tcp_stream stream, tcp::endpoint peer);

  // Runs the connection; the hub spawns it with the upgrade request.
  static asio::awaitable<void> Run(std::shared_ptr<NodeSession> self, Request upgrade);

  // Queues one control message: compact JSON by the control-message rules and
  // one line feed, as one text message. Messages leave in the order queued.
  void Send(const json::Value& msg);
  // Ends the connection with a close frame carrying reason.
  void Close(std::string reason);

  const std::string& node_id() const { return node_id_; }
  const std::string& remote() const { return remote_; }
  // The node as GET /admin/nodes lists it.
  json::Value Describe() const;

 private:
  asio::awaitable<void> Serve(Request upgrade);
  // Checks the first message; returns the refusal's reason, or nullopt and
  // sets node_id_ when the node may stay.
  std::optional<std::string> CheckHello(const std::string& data, json::Value* claimed_id);
  asio::awaitable<void> Reject(const std::string& reason);
  void Record(const json::Value& msg);
  static asio::awaitable<void> Drain(std::shared_ptr<NodeSession> self);
  static asio::awaitable<void> CloseWith(std::shared_ptr<NodeSession> self, std::string reason);

  Hub& hub_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string remote_;
  std::string node_id_;

  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closing_ = false;

  // What the node told about itself.
  json::Value capabilities_;
  json::Value agent_version_;
  json::Value metrics_;
  std::chrono::system_clock::time_point connected_at_{};
  std::optional<std::chrono::system_clock::time_point> last_heartbeat_;
  std::uint64_t heartbeats_ = 0;
  std::uint64_t messages_ = 0;
};

// One admin client following events as they happen.
struct Follower {
  enum class Kind {
    kEvents,  // GET /admin/events
    kJob,     // the messages of one pushed job
    kChat,    // the replies to one pushed chat request
  };
  explicit Follower(const asio::any_io_executor& executor) : wake(executor) {}

  Kind kind = Kind::kEvents;
  std::string node_id;                 // kEvents: empty for every node
  bool heartbeats = false;             // kEvents: include node.heartbeat
  const NodeSession* session = nullptr;  // kJob, kChat: where the work went
  std::string id;                      // kJob: jobId; kChat: requestId
  bool text = false;                   // kChat: the answer as plain text

  std::deque<std::string> lines;  // waiting to be written
  bool finished = false;          // the last line is queued
  bool gone = false;              // the client left or a write failed
  asio::steady_timer wake;        // cancelled when something changed
};

class Hub {
 public:
  // Opens the registry (reading the state file) and listens. Errors are
  // ready to print: "listen 127.0.0.1:8091: Address already in use".
  static Result<std::unique_ptr<Hub>> Start(asio::io_context& io, HubOptions options);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::string URL() const { return server_->URL(); }
  tcp::endpoint endpoint() const { return server_->endpoint(); }

  // --- Called by the node sessions.
  const HubOptions& options() const { return options_; }
  const Registry& registry() const { return registry_; }
  void NodeOnline(const std::shared_ptr<NodeSession>& session);
  void NodeRejected(const std::string& remote, const json::Value& claimed_id,
                    const std::string& reason);
  void NodeMessage(const NodeSession& session, const json::Value& msg);
  void NodeMalformed(const NodeSession& session, const std::string& detail);
  void NodeClosed(const NodeSession& session, const std::string& reason);

 private:
  Hub(asio::io_context& io, HubOptions options, Registry registry);

  asio::awaitable<bool> Handle(std::shared_ptr<HttpConn> conn, Request req);
  asio::awaitable<bool> SignIn(std::shared_ptr<HttpConn> conn, Request req);
  asio::awaitable<bool> RegisterNode(std::shared_ptr<HttpConn> conn, Request req);

  // admin.cc
  // Why a request to the admin interface or the console must be refused (a
  // client or Host that is not this machine's loopback), or nullopt. what
  // names the part in the answer, log_name in the log line.
  static std::optional<std::string> NotLocal(const HttpConn& conn, const Request& req,
                                             std::string_view what, std::string_view log_name);
  asio::awaitable<bool> Admin(std::shared_ptr<HttpConn> conn, Request req);
  asio::awaitable<bool> ListNodes(std::shared_ptr<HttpConn> conn, Request req);
  asio::awaitable<bool> FollowEvents(std::shared_ptr<HttpConn> conn, Request req);
  asio::awaitable<bool> Push(std::shared_ptr<HttpConn> conn, Request req, std::string node_id,
                             std::string action);
  asio::awaitable<bool> Follow(std::shared_ptr<HttpConn> conn, Request req,
                               std::shared_ptr<Follower> follower);

  // console.cc
  asio::awaitable<bool> Console(std::shared_ptr<HttpConn> conn, Request req);

  // Hands an event to every follower that wants it. from is the connection
  // it concerns (nullptr for a refused greeting).
  void Publish(const json::Value& event, const NodeSession* from);

  asio::io_context& io_;
  HubOptions options_;
  Registry registry_;
  std::unique_ptr<HttpServer> server_;
  std::map<std::string, std::shared_ptr<NodeSession>, std::less<>> online_;
  std::list<std::shared_ptr<Follower>> followers_;
};

// "2024-05-01T12:00:00Z"
std::string FormatUTC(std::chrono::system_clock::time_point t);

}  // namespace talvoro::devhub
