/*
 * Serves a small chat-completions HTTP API whose answers are a configured reply or an echo of the
 * request, with no model behind it. Start binds the listener and routes its requests to Handle,
 * which picks the endpoint and passes completions on to Complete. Complete settles the text first,
 * then sends it either as one JSON object or as a series of server-sent events, one per token from
 * SplitTokens. A failed write ends the stream early.
 */
#include "cmd/talvoro-devhub/chat_backend.h"

#include <ctime>
#include <utility>

#include "internal/json/json.h"
#include "internal/log/log.h"

namespace talvoro::devhub {
namespace {

// Tests ASCII blanks only. Bytes of a multi-byte UTF-8 character never match, so a split can't
// fall inside one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the last message whose content is a string, or nullopt.
std::optional<std::string> LastMessageText(const json::Value& body) {
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::nullopt;
  // Walks from the end and passes over entries that are not objects or whose content is not a
  // string, such as a list of parts. The role is not looked at, so an assistant message can be the
  // one echoed.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    const auto content = it->find("content");
    if (content != it->end() && content->is_string()) return content->get<std::string>();
  }
  return std::nullopt;
}

// One event of the stream: "data: <chunk>" and the blank line that ends it.
std::string Event(const json::Value& chunk) { return "data: " + json::Write(chunk) + "\n\n"; }

}  // namespace

// Each token is a run of blanks followed by a word, so joining the tokens gives back the exact
// text. "a  b\n" yields "a", "  b" and "\n"; an empty text yields no tokens. Every pass takes at
// least one character, which is what ends the loop.
std::vector<std::string> SplitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && IsSpace(text[end])) ++end;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    tokens.push_back(text.substr(start, end - start));
    start = end;
  }
  return tokens;
}

Result<std::unique_ptr<ChatBackend>> ChatBackend::Start(asio::io_context& io,
                                                        BackendOptions options) {
  Result<tcp::endpoint> endpoint = ParseListenAddress(options.listen);
  if (!endpoint) return Fail(endpoint.error());
  std::unique_ptr<ChatBackend> backend(new ChatBackend(std::move(options)));
  // The handler keeps a raw pointer to the heap object. Handing the unique_ptr to the caller
  // doesn't move that object, so the pointer stays good for as long as the backend lives.
  ChatBackend* self = backend.get();
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Listen(
      io, *endpoint, [self](std::shared_ptr<HttpConn> conn, Request req) {
        return self->Handle(std::move(conn), std::move(req));
      });
  if (!server) return Fail(server.error());
  backend->server_ = std::move(*server);
  return backend;
}

asio::awaitable<bool> ChatBackend::Handle(std::shared_ptr<HttpConn> conn, Request req) {
  std::string_view path = TargetPath(req.target());
  // Drops three characters, not four, to keep the slash: "/v1/models" becomes "/models". Paths
  // without the prefix reach the same endpoints.
  if (path.starts_with("/v1/")) path.remove_prefix(3);

  if (path == "/models") {
    if (req.method() != http::verb::get) {
      co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use GET");
    }
    json::Value model = json::Value::object();
    model["id"] = options_.model;
    model["object"] = "model";
    model["owned_by"] = kServerName;
    json::Value answer = json::Value::object();
    answer["object"] = "list";
    answer["data"] = json::Value::array({model});
    co_return co_await conn->ReplyJSON(req, http::status::ok, answer);
  }
  if (path == "/chat/completions") {
    if (req.method() != http::verb::post) {
      co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use POST");
    }
    co_return co_await Complete(std::move(conn), std::move(req));
  }
  co_return co_await conn->ReplyError(req, http::status::not_found, "no such endpoint");
}

asio::awaitable<bool> ChatBackend::Complete(std::shared_ptr<HttpConn> conn, Request req) {
  const std::optional<json::Value> body = json::ParseObject(req.body());
  if (!body) {
    co_return co_await conn->ReplyError(req, http::status::bad_request,
                                        "the body must be one JSON object");
  }
  std::string text = options_.reply;
  if (options_.echo) {
    // When no message has string content, the configured reply stays in place.
    if (std::optional<std::string> last = LastMessageText(*body)) text = std::move(*last);
  }
  const auto model_it = body->find("model");
  const std::string model =
      model_it != body->end() && model_it->is_string() ? model_it->get<std::string>() : options_.model;
  const auto stream_it = body->find("stream");
  // Only the JSON value true selects streaming; a missing member, 1 or "true" gets the single
  // answer.
  const bool stream = stream_it != body->end() && *stream_it == true;

  // Filled once per request, so every chunk of a stream carries the same id, creation time and
  // model.
  json::Value base = json::Value::object();
  base["id"] = "chatcmpl-devhub-" + std::to_string(++completions_);
  base["created"] = static_cast<std::int64_t>(std::time(nullptr));
  base["model"] = model;

  if (!stream) {
    json::Value message = json::Value::object();
    message["role"] = "assistant";
    message["content"] = text;
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["finish_reason"] = "stop";
    json::Value answer = base;
    answer["object"] = "chat.completion";
    answer["choices"] = json::Value::array({choice});
    co_return co_await conn->ReplyJSON(req, http::status::ok, answer);
  }

  // A chunk of the stream with the given delta and finish reason.
  const auto chunk = [&](json::Value delta, json::Value finish_reason) {
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    // Works on a copy, since base is needed again for the next chunk.
    json::Value c = base;
    c["object"] = "chat.completion.chunk";
    c["choices"] = json::Value::array({choice});
    return Event(c);
  };

  // Step: the header, then a first chunk with the role alone, as real
  // servers send it.
  bool ok = co_await conn->StartStream(req, "text/event-stream");
  json::Value role = json::Value::object();
  role["role"] = "assistant";
  // The nullptr becomes a JSON null finish_reason, which marks the answer as still going on; only
  // the closing chunk says "stop".
  if (ok) ok = co_await conn->WriteChunk(chunk(std::move(role), nullptr));

  // Step: one word at a time, at the configured pace.
  asio::steady_timer pace(co_await asio::this_coro::executor);
  for (const std::string& token : SplitTokens(text)) {
    if (!ok) break;
    // The pause comes before each token, the first included, so three tokens at 50 ms take at
    // least 150 ms. A zero delay skips the timer altogether.
    if (options_.token_delay.count() > 0) {
      pace.expires_after(options_.token_delay);
      co_await pace.async_wait(kAsTuple);
    }
    json::Value delta = json::Value::object();
    delta["content"] = token;
    ok = co_await conn->WriteChunk(chunk(std::move(delta), nullptr));
  }

  // Step: the finishing chunk and the end marker.
  if (ok) ok = co_await conn->WriteChunk(chunk(json::Value::object(), "stop"));
  // Written as raw text because the marker is not JSON and so can't go through Event. With an
  // empty reply the client still gets the role chunk, the "stop" chunk and this line.
  if (ok) ok = co_await conn->WriteChunk("data: [DONE]\n\n");
  if (ok) co_await conn->FinishStream();
  co_return false;
}

}  // namespace talvoro::devhub
