#include "internal/httpc/one_shot.h"

#include <curl/curl.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/format/format.h"
#include "internal/httpc/curl_easy.h"
#include "internal/platform/tls_init.h"
#include "internal/platform/trust_store.h"
#include "internal/proxy/proxy.h"

namespace talvoro::httpc {
namespace {

using namespace detail;

struct BodySink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

// CURLOPT_SSL_CTX_FUNCTION: libcurl (built on OpenSSL) hands over the
// context of each connection before its handshake.
CURLcode UseSystemStore(CURL*, void* ssl_ctx, void*) {
  return platform::UseSystemTrustStore(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK
                                                                        : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool GlobalInit() {
  // OpenSSL's own set-up first: libcurl's would otherwise decide whether a
  // configuration file is read (platform/tls_init.h).
  static const bool ok =
      platform::InitTLSLibrary() && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

void ApplyTrustFromEnvironment(void* curl_easy_handle) {
  CURL* h = static_cast<CURL*>(curl_easy_handle);
  if (platform::CurlNeedsSystemStoreOption()) {
    // The same store as the control channel's (libcurl's own
    // CURLSSLOPT_NATIVE_CA would ignore what Windows distrusts).
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &UseSystemStore);
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
}

Result<Response> Do(const Request& request) {
  GlobalInit();
  // Every error names the request the way the caller wrote it, minus any
  // password: `Get "http://host/models": <reason>`.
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

  Easy easy(curl_easy_init());
  if (!easy) return failure("cannot create a curl handle");
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Response response;
  BodySink sink{&response.body, request.max_body};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }

  // Step: the method and the body.
  const bool send_body = !request.body.empty() || request.method == "POST";
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body || (request.method != "GET" && !request.method.empty())) {
    // Also for a GET with a body: the body alone would make curl send POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.empty() ? "GET" : request.method.c_str());
  }
  if (send_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

  // Step: the proxy, always set explicitly.
  ApplyProxy(h, via);

  // Step: trust, and where the body goes.
  ApplyTrustFromEnvironment(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  // Step: perform; it bounds itself by CURLOPT_TIMEOUT_MS.
  const CURLcode rc = curl_easy_perform(h);
  if (sink.overflow) {
    return failure("response body larger than " + std::to_string(request.max_body) + " bytes");
  }
  if (rc != CURLE_OK) return failure(FailureReason(rc, error_buffer, via, request.headers));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace talvoro::httpc
