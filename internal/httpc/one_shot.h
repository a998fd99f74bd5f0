// A small HTTP client on libcurl: one request, an overall time-out, the proxy
// chosen from the environment (internal/proxy), and the platform's trust
// store, including SSL_CERT_FILE / SSL_CERT_DIR when they are set.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::httpc {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its length when not empty or method is POST
  // Bounds everything: connect, request, redirects and reading the body.
  std::chrono::milliseconds timeout{0};
  // Reading stops with an error when the body grows beyond this.
  size_t max_body = 16 << 20;
};

struct Response {
  long status = 0;
  std::string body;
};

// Performs the request and reads the whole body. An error means no answer
// arrived (or it could not be read); any HTTP status is a Response.
Result<Response> Do(const Request& request);

// Initialises OpenSSL (platform/tls_init.h) and libcurl once for the
// process and tells whether that worked; every user of libcurl in the
// program calls it first (Do does). Call it from main before starting
// threads to be safe on older libcurl versions.
bool GlobalInit();

// Hands the system's roots (where libcurl must be asked for them) and
// SSL_CERT_FILE and SSL_CERT_DIR (when set) to a curl easy handle, so that
// one trust setting covers every client of the program.
void ApplyTrustFromEnvironment(void* curl_easy_handle);

}  // namespace talvoro::httpc
