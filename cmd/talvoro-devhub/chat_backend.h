// A scripted chat server with the OpenAI-compatible interface, standing in
// for a real model server in the demo and the tests:
//
//   GET  /models            {"object":"list","data":[{"id":<model>,...}]}
//   POST /chat/completions  with "stream": true, the answer in server-sent
//                           events, one word per event at a steady pace:
//                             data: {"choices":[{"delta":{"content":"Hello"},...}],...}
//                             ...
//                             data: [DONE]
//                           without it, the whole answer as one JSON object
//
// Both paths are also served under "/v1" (the form of a base URL such as
// http://127.0.0.1:11434/v1). Any model name is answered, and no API key is
// checked. The answer is the fixed reply text, or with echo the content of the
// request's last message.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/talvoro-devhub/http_server.h"
#include "internal/errors/error.h"

namespace talvoro::devhub {

struct BackendOptions {
  std::string listen = "127.0.0.1:11434";
  std::string model = "talvoro-demo";
  std::string reply =
      "Hello from the talvoro dev backend! This answer reached you one word at a time.";
  bool echo = false;
  std::chrono::milliseconds token_delay{150};
};

// The pieces an answer is streamed in: each word with the white space in
// front of it ("Hello", " from", ...). Concatenated they give text back.
std::vector<std::string> SplitTokens(const std::string& text);

class ChatBackend {
 public:
  static Result<std::unique_ptr<ChatBackend>> Start(asio::io_context& io, BackendOptions options);
  ChatBackend(const ChatBackend&) = delete;
  ChatBackend& operator=(const ChatBackend&) = delete;

  std::string URL() const { return server_->URL(); }
  tcp::endpoint endpoint() const { return server_->endpoint(); }

 private:
  explicit ChatBackend(BackendOptions options) : options_(std::move(options)) {}
  asio::awaitable<bool> Handle(std::shared_ptr<HttpConn> conn, Request req);
  asio::awaitable<bool> Complete(std::shared_ptr<HttpConn> conn, Request req);

  BackendOptions options_;
  std::unique_ptr<HttpServer> server_;
  std::uint64_t completions_ = 0;
};

}  // namespace talvoro::devhub
