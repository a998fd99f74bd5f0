// Pieces of the libcurl set-up shared by the library's clients (the one-shot
// Do, and the others beside it): owning handles, URL checks, header lists,
// proxy settings and the scrubbing of error texts. Internal to
// internal/httpc; nothing outside the library includes it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/proxy/proxy.h"

namespace talvoro::httpc::detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// "GET" reads "Get" in error texts, as the request operation.
std::string Operation(std::string_view method);

// What of a URL the request needs beyond the text itself.
struct Target {
  std::string scheme;
  std::string host;  // IPv6 without brackets
  int port = 0;
  std::string shown;  // for error texts: the password replaced by "***"
};

// Parses with curl's own parser, so that what we accept is what curl will
// use. Only http and https are served.
Result<Target> ParseTarget(const std::string& url);

// How an unusable URL is shown in an error text: unchanged, unless it may
// hold a password that the parser could not find.
std::string ShownInvalidURL(const std::string& url);

// Builds curl's header list from the fields as given (checked: a line break
// in a name or value would add headers of its own), then switches off what
// curl adds by itself that a plain HTTP client does not send: a form content
// type on bodies, "Expect: 100-continue" (it stalls on servers that ignore
// it), and each further name in `suppress` (such as "Accept") unless the
// fields set it.
Result<Slist> BuildHeaders(const HeaderFields& fields,
                           const std::vector<std::string_view>& suppress = {});

// Sets CURLOPT_PROXY explicitly: the proxy given, or "" for none, which also
// keeps curl from reading the proxy variables itself.
void ApplyProxy(CURL* h, const std::optional<proxy::Proxy>& via);

// curl's description of a failed transfer (its error buffer when filled),
// with every secret in it replaced: the proxy password and the values of
// authorization headers.
std::string FailureReason(CURLcode rc, const char* error_buffer,
                          const std::optional<proxy::Proxy>& via,
                          const HeaderFields& fields);

}  // namespace talvoro::httpc::detail
