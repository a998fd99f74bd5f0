// A keep-alive HTTP client on libcurl: requests made one after another reuse
// their connections, and any number of threads may use one client at once.
// Like Do, it takes the proxy from the environment (internal/proxy) and the
// trust settings from SSL_CERT_FILE / SSL_CERT_DIR; unlike Do, a request has
// no overall time-out unless it asks for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpc/one_shot.h"

namespace talvoro::httpc {

struct ClientOptions {
  // Connection-level limits. The connect time-out covers name look-up, TCP,
  // the proxy's handshake and TLS.
  std::chrono::milliseconds connect_timeout{30'000};
  // An idle connection older than this is closed instead of reused.
  std::chrono::seconds idle_timeout{90};
  // Connection caches kept between requests; each holds the connections of
  // one request at a time, so this bounds the idle connections kept open.
  size_t max_idle = 2;
};

struct ClientResponse {
  long status = 0;
  std::string body;
  // Empty when the body arrived whole. Otherwise the connection failed
  // part-way through it: body holds what arrived, this says why it stopped.
  std::string body_error;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. request.timeout bounds the
  // whole exchange when it is not zero; request.max_body bounds the body. An
  // error means that no answer arrived (address, connection, TLS, proxy or
  // redirect failure) or that the body outgrew max_body; every HTTP status
  // is a response. Error texts name the request (`Post "<url>": <reason>`)
  // and never show a password in the URL, the proxy password or the value
  // of an Authorization header.
  Result<ClientResponse> Do(const Request& request);

 private:
  struct Handle;  // one curl easy handle and the connections it keeps
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> handle);

  const ClientOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// The process-wide client with the default options, made on first use.
Client& SharedClient();

// url as error texts show it: a password in it replaced by "***".
std::string RedactedURL(const std::string& url);

}  // namespace talvoro::httpc
