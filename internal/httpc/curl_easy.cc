/*
 * Turns a request's URL, header fields and proxy choice into values and options a curl handle can
 * use, and turns a failed transfer into text fit to show. A caller parses the URL first, since the
 * scheme, host and port it yields decide the proxy, then builds the header list, applies the proxy
 * and performs the transfer. The functions share no state: what they return is owned by the
 * caller, and failures come back as reasons without the URL, which the caller adds in its shown
 * form.
 */
#include "internal/httpc/curl_easy.h"

#include <algorithm>
#include <cstdlib>

#include "internal/format/ascii.h"
#include "internal/format/format.h"

namespace talvoro::httpc::detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to curl's allocator, so they go back through curl_free, not
// delete.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Copies the part out before curl's string is freed. An absent part and any other curl error both
// give nullopt.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

// Header names and values go onto the wire as they are; a line break in
// one would let it add headers of its own.
bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  // Unsigned, so that bytes from 0x80 up don't turn negative and fail the control-character test
  // on values.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == ':' || c >= 0x7F) return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool HasHeader(const HeaderFields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& h) { return format::EqualFoldASCII(h.first, name); });
}

}  // namespace

std::string Operation(std::string_view method) {
  if (method.empty()) return "Get";
  // "DELETE" gives "Delete"; the first character keeps its case.
  return std::string(method.substr(0, 1)) + format::ToLowerASCII(method.substr(1));
}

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
  // "[::1]" becomes "::1".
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

std::string ShownInvalidURL(const std::string& url) {
  // An '@' anywhere, even in a path or query, hides the whole text.
  return url.find('@') != std::string::npos ? "<invalid URL>" : url;
}

Result<Slist> BuildHeaders(const HeaderFields& fields,
                           const std::vector<std::string_view>& suppress) {
  Slist list;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // Appending to a non-empty list returns the same head, so reset without release would free the
    // list just extended. On failure the old list is intact and still owned.
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : fields) {
    if (!ValidHeader(name, value)) return Fail("invalid header field for " + format::Quote(name));
    // curl drops "Name:" with an empty value; "Name;" sends it empty.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return Fail("out of memory");
  }
  std::vector<std::string_view> off = {"Content-Type", "Expect"};
  off.insert(off.end(), suppress.begin(), suppress.end());
  for (std::string_view name : off) {
    // A name followed by a bare colon tells curl to leave out its own header.
    if (!HasHeader(fields, name) && !add(std::string(name) + ":")) return Fail("out of memory");
  }
  return list;
}

void ApplyProxy(CURL* h, const std::optional<proxy::Proxy>& via) {
  curl_easy_setopt(h, CURLOPT_PROXY, via ? via->CurlURL().c_str() : "");
  // An empty no-proxy list keeps curl from applying NO_PROXY a second time.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Without credentials these options are left untouched, so a reused handle must be reset
  // beforehand or it keeps the earlier ones.
  if (via && (!via->user.empty() || via->has_password)) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, via->CurlUserName().c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, via->CurlPassword().c_str());
  }
}

std::string FailureReason(CURLcode rc, const char* error_buffer,
                          const std::optional<proxy::Proxy>& via,
                          const HeaderFields& fields) {
  std::string reason = (error_buffer != nullptr && error_buffer[0] != '\0')
                           ? std::string(error_buffer)
                           : std::string(curl_easy_strerror(rc));
  // Scrubbing follows the choice of text, so it covers both sources.
  if (via) via->Scrub(reason);
  for (const auto& [name, value] : fields) {
    if (format::EqualFoldASCII(name, "Authorization") ||
        format::EqualFoldASCII(name, "Proxy-Authorization")) {
      format::Redact(reason, value);
    }
  }
  return reason;
}

}  // namespace talvoro::httpc::detail
