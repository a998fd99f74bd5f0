// Helpers for the devhub tests: a server running on a thread of its own, and
// a small HTTP client whose every step is bounded, so that a hub that
// misbehaves fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/talvoro-devhub/http_server.h"

namespace talvoro::devhub::testing {

using namespace std::chrono_literals;

// Runs a server (Hub, ChatBackend) on its own io_context thread. The server is
// made on the calling thread before the io_context runs, and destroyed after
// it stopped.
template <typename Server>
class Running {
 public:
  template <typename Options>
  static Result<std::unique_ptr<Running>> Start(Options options) {
    std::unique_ptr<Running> r(new Running());
    auto server = Server::Start(r->io_, std::move(options));
    if (!server) return Fail(server.error());
    r->server_ = std::move(*server);
    r->thread_ = std::thread([io = &r->io_] { io->run(); });
    return r;
  }
  ~Running() {
    io_.stop();
    thread_.join();
    server_.reset();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  int port() const { return server_->endpoint().port(); }
  std::string URL() const { return server_->URL(); }

 private:
  Running() = default;

  asio::io_context io_;  // declared first: destroyed after the server
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0: no answer (the error says why)
  std::string body;
  std::string content_type;
  std::string error;
};

// One HTTP/1.1 exchange on a connection of its own. Each step (connect,
// write, read) may take at most timeout.
Reply Fetch(const std::string& host, int port, http::verb method, const std::string& target,
            const std::string& body = "", const Headers& headers = {},
            std::chrono::milliseconds timeout = 10s);
// To 127.0.0.1, and with Content-Type application/json when there is a body.
Reply Get(int port, const std::string& target);
Reply PostJSON(int port, const std::string& target, const std::string& body,
               const Headers& headers = {});

// A streamed answer read line by line as it arrives.
class LineStream {
 public:
  // Sends a request (with Content-Type application/json when body is not
  // empty) to 127.0.0.1 and reads the answer's header.
  static std::unique_ptr<LineStream> Open(int port, http::verb method, const std::string& target,
                                          const std::string& body = "");
  ~LineStream();

  int status() const { return status_; }
  // The next line without its line feed; nullopt at the end of the body or
  // when nothing complete arrived within timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s);
  // Whether the body ended (the server finished the answer).
  bool Ended(std::chrono::milliseconds timeout = 10s);

 private:
  LineStream();
  bool ReadMore(std::chrono::milliseconds timeout);

  struct State;
  std::unique_ptr<State> state_;
  int status_ = 0;
  std::size_t consumed_ = 0;  // bytes of the body already returned as lines
};

}  // namespace talvoro::devhub::testing
