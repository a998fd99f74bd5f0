#include "internal/httpc/keepalive_client.h"

#include <curl/curl.h>

#include <optional>
#include <string_view>
#include <utility>

#include "internal/format/format.h"
#include "internal/httpc/curl_easy.h"
#include "internal/proxy/proxy.h"

namespace talvoro::httpc {

using namespace detail;

// A curl easy handle keeps the connections of its transfers open after
// them; handing the same handle to the next request is what reuses them.
struct Client::Handle {
  Easy easy;
};

namespace {

// What curl's callbacks see of one request.
struct Exchange {
  std::string* body;
  size_t max_body;
  bool overflow = false;
  // Whether the header block of a final answer (status 200 or more) has
  // arrived whole: from then on a failure only cuts the body short.
  bool answered = false;
  CURL* easy;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (len > x->max_body - x->body->size()) {
    x->overflow = true;
    return 0;  // curl stops with CURLE_WRITE_ERROR
  }
  x->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    x->answered = false;  // an interim answer or a redirect's may precede it
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
    x->answered = status >= 200;
  }
  return size * n;
}

// Called before each request goes out, the first and every redirect: what a
// previous hop left behind is not this request's answer.
int OnRequest(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->answered = false;
  x->body->clear();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

Client::Client(ClientOptions options) : options_(options) { GlobalInit(); }

Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy.reset(curl_easy_init());
  if (!h->easy) return nullptr;
  return h;
}

void Client::Release(std::unique_ptr<Handle> handle) {
  // Back to the default options, so that nothing points at the finished
  // request's buffers; the open connections stay.
  curl_easy_reset(handle->easy.get());
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < options_.max_idle) idle_.push_back(std::move(handle));
  // Otherwise the handle closes its connections as it goes.
}

Result<ClientResponse> Client::Do(const Request& request) {
  std::string shown = request.url;
  const auto failure = [&](std::string reason) {
    return Fail(Operation(request.method) + " " + format::Quote(shown) + ": " + reason);
  };

  Result<Target> target = ParseTarget(request.url);
  if (!target) {
    shown = ShownInvalidURL(request.url);
    return failure(target.error().message());
  }
  shown = target->shown;

  Result<std::optional<proxy::Proxy>> chosen =
      proxy::FromEnvironment(target->scheme, target->host, target->port);
  if (!chosen) return failure(chosen.error().message());
  const std::optional<proxy::Proxy>& via = *chosen;

  Result<Slist> headers = BuildHeaders(request.headers);
  if (!headers) return failure(headers.error().message());

  std::unique_ptr<Handle> handle = Acquire();
  if (!handle) return failure("cannot create a curl handle");
  CURL* h = handle->easy.get();
  // Returned to the pool on every way out below.
  struct Returner {
    Client* client;
    std::unique_ptr<Handle>* handle;
    ~Returner() { client->Release(std::move(*handle)); }
  } returner{this, &handle};

  char error_buffer[CURL_ERROR_SIZE] = {0};
  ClientResponse response;
  Exchange x{&response.body, request.max_body, false, false, h};

  // Step: where to, and the connection-level limits.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  // A peer that vanished without closing is noticed while we wait for it.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }

  // Step: the method and the body, declared with its length.
  const bool send_body = !request.body.empty() || request.method == "POST";
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body || (request.method != "GET" && !request.method.empty())) {
    // Also for a GET with a body: the body alone would make curl send POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                     request.method.empty() ? "GET" : request.method.c_str());
  }
  if (send_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

  // Step: the proxy (always set explicitly) and trust.
  ApplyProxy(h, via);
  ApplyTrustFromEnvironment(h);

  // Step: where the answer goes.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // A proxy's answer to CONNECT is not the server's: kept out of OnHeader.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);

  // Step: perform; without request.timeout it waits as long as the server
  // keeps the connection open.
  const CURLcode rc = curl_easy_perform(h);
  if (x.overflow) {
    return failure("response body larger than " + std::to_string(request.max_body) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string reason = FailureReason(rc, error_buffer, via, request.headers);
    if (!x.answered) return failure(std::move(reason));
    response.body_error = std::move(reason);
  } else if (!x.answered) {
    // curl takes a connection closed in the middle of the header block for
    // the block's end; what arrived is not an answer.
    return failure("connection closed before the end of the response headers");
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Client& SharedClient() {
  static Client shared;
  return shared;
}

std::string RedactedURL(const std::string& url) {
  GlobalInit();
  Result<Target> target = ParseTarget(url);
  return target ? target->shown : ShownInvalidURL(url);
}

}  // namespace talvoro::httpc
