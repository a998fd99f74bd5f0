#include "internal/httpc/httpc.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/format/ascii.h"
#include "internal/format/format.h"
#include "internal/proxy/proxy.h"

namespace talvoro::httpc {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// "GET" reads "Get" in error texts, as the request operation.
std::string Operation(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + format::ToLowerASCII(method.substr(1));
}

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

// What of a URL the request needs beyond the text itself.
struct Target {
  std::string scheme;
  std::string host;  // IPv6 without brackets
  int port = 0;
  std::string shown;  // for error texts: the password replaced by "***"
};

// Parses with curl's own parser, so that what we accept is what curl will
// use. Only http and https are served.
Result<Target> ParseTarget(const std::string& url) {
  Url u(curl_url());
  if (!u) return Fail("out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  Target t;
  t.scheme = UrlPart(u.get(), CURLUPART_SCHEME).value_or("");
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail("unsupported protocol scheme " + format::Quote(t.scheme));
  }
  std::optional<std::string> host = UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Fail("no host in request URL");
  t.host = *host;
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = std::atoi(UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
  if (UrlPart(u.get(), CURLUPART_PASSWORD)) {
    curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
    t.shown = UrlPart(u.get(), CURLUPART_URL).value_or("");
  } else {
    t.shown = url;
  }
  return t;
}

// Header names and values go onto the wire as they are; a line break in
// one would let it add headers of its own.
bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == ':' || c >= 0x7F) return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool HasHeader(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const auto& h) { return format::EqualFoldASCII(h.first, name); });
}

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

}  // namespace

bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

void ApplyTrustFromEnvironment(void* curl_easy_handle) {
  CURL* h = static_cast<CURL*>(curl_easy_handle);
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
    // The URL may be unreadable to the parser and still hold a password.
    if (shown.find('@') != std::string::npos) shown = "<invalid URL>";
    return failure(target.error().message());
  }
  shown = target->shown;

  Result<std::optional<proxy::Proxy>> chosen =
      proxy::FromEnvironment(target->scheme, target->host, target->port);
  if (!chosen) return failure(chosen.error().message());
  const std::optional<proxy::Proxy>& via = *chosen;

  Slist headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeader(name, value)) return failure("invalid header field for " + format::Quote(name));
    // curl drops "Name:" with an empty value; "Name;" sends it empty.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return failure("out of memory");
  }
  // curl's own additions that a plain HTTP client does not make: a form
  // content type on bodies, and "Expect: 100-continue", which stalls on
  // servers that ignore it.
  if (!HasHeader(request, "Content-Type") && !add_header("Content-Type:")) return failure("out of memory");
  if (!HasHeader(request, "Expect") && !add_header("Expect:")) return failure("out of memory");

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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // Step: the proxy, always set explicitly. "" keeps curl from reading the
  // proxy variables itself, and an empty no-proxy list from applying
  // NO_PROXY a second time.
  curl_easy_setopt(h, CURLOPT_PROXY, via ? via->CurlURL().c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (via) {
    if (!via->user.empty() || via->has_password) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, via->CurlUserName().c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, via->CurlPassword().c_str());
    }
  }

  // Step: trust, and where the body goes.
  ApplyTrustFromEnvironment(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  // Step: perform; it bounds itself by CURLOPT_TIMEOUT_MS.
  const CURLcode rc = curl_easy_perform(h);
  if (sink.overflow) {
    return failure("response body larger than " + std::to_string(request.max_body) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (via) via->Scrub(reason);
    for (const auto& [name, value] : request.headers) {
      if (format::EqualFoldASCII(name, "Authorization") || format::EqualFoldASCII(name, "Proxy-Authorization")) {
        format::Redact(reason, value);
      }
    }
    return failure(std::move(reason));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace talvoro::httpc
