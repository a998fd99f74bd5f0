#include "internal/httpc/streamed_post.h"

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <utility>

#include "internal/format/format.h"
#include "internal/httpc/curl_easy.h"
#include "internal/httpc/one_shot.h"
#include "internal/httpc/stream_loop.h"

namespace talvoro::httpc {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;

// What the callbacks of one exchange share. Everything runs on the loop
// (stream_loop.h), one call at a time, while the caller waits; the loop's
// hand-overs order the calls, so nothing here needs a lock.
struct Exchange {
  StreamHandler* handler = nullptr;
  CURL* easy = nullptr;
  curl_off_t body_size = 0;
  Clock::duration header_timeout{};
  std::stop_token stop;

  bool responded = false;       // the final headers are in
  bool stopped = false;         // the handler or the stop token ended the exchange
  bool header_timed_out = false;
  std::optional<Clock::time_point> written_at;  // the whole request went out
};

// Header lines of every answer, interim ones included, then any trailers
// of a chunked body. The blank line closes a head; only that of the first
// answer with a final status counts.
size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->responded) return len;
  const std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      x->responded = true;
      x->handler->OnResponse(status);
    }
  }
  return len;
}

size_t OnBodyPiece(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (!x->handler->OnBody(std::string_view(data, len))) {
    x->stopped = true;
    return len == 0 ? 1 : 0;  // any other count than len makes curl stop
  }
  return len;
}

// curl has no response-header time-out of its own, and CURLOPT_TIMEOUT or
// the low-speed limits would also cut a stream that pauses legitimately. So
// the clock starts here once the request head and the whole body have gone
// out, and the exchange is aborted when the final headers have not come in
// time. True ends the exchange (also when a stop was requested). Runs
// whenever curl reports progress, and on the loop at least every
// kLoopCheckPeriod (curl reports none while a connection is silent).
bool ShouldEnd(Exchange* x, curl_off_t uploaded) {
  if (x->stop.stop_requested()) {
    x->stopped = true;
    return true;
  }
  if (x->responded) return false;
  const Clock::time_point now = Clock::now();
  if (!x->written_at) {
    long head_bytes = 0;
    curl_easy_getinfo(x->easy, CURLINFO_REQUEST_SIZE, &head_bytes);
    if (head_bytes > 0 && uploaded >= x->body_size) x->written_at = now;
    return false;
  }
  if (now - *x->written_at >= x->header_timeout) {
    x->header_timed_out = true;
    return true;
  }
  return false;
}

int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  return ShouldEnd(static_cast<Exchange*>(user), ulnow) ? 1 : 0;  // 1: CURLE_ABORTED_BY_CALLBACK
}

}  // namespace

void AfterPieces(const void* key, std::function<void()> fn) {
  RunAfterPieces(key, std::move(fn));
}

Status PostStream(const StreamRequest& request, StreamHandler& handler) {
  GlobalInit();
  std::string shown = request.url;
  const auto unreachable = [&](const std::string& reason) {
    return Fail("Post " + format::Quote(shown) + ": " + reason);
  };

  // Step: the address. Only http and https, never through a proxy.
  Result<Target> target = ParseTarget(request.url);
  if (!target) {
    shown = ShownInvalidURL(request.url);
    return unreachable(target.error().message());
  }
  shown = target->shown;

  Result<Slist> headers = BuildHeaders(request.headers, {"Accept"});
  if (!headers) return unreachable(headers.error().message());

  Easy easy(curl_easy_init());
  if (!easy) return unreachable("cannot create a curl handle");
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Exchange x;
  x.handler = &handler;
  x.easy = h;
  x.body_size = static_cast<curl_off_t>(request.body.size());
  x.header_timeout = request.header_timeout;
  x.stop = request.stop;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A connection of its own, closed at the end: nothing is shared between
  // exchanges.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  // Step: time-outs. The connect phase covers name resolution, TCP and the
  // TLS handshake; after that only the wait for the headers is bounded.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  // Step: the request. POSTFIELDS with an explicit size gives a
  // Content-Length body, never a chunked one.
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, x.body_size);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

  // Step: direct connection, platform trust.
  ApplyProxy(h, std::nullopt);
  ApplyTrustFromEnvironment(h);

  // Step: where the answer goes.
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBodyPiece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

  const std::function<bool()> check = [&x] {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(x.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return ShouldEnd(&x, uploaded);
  };
  const CURLcode rc = PerformOnLoop(h, check, request.stop);
  if (x.stopped) return {};
  if (!x.responded) {
    if (x.header_timed_out) return unreachable("timeout awaiting response headers");
    if (rc == CURLE_OK) return unreachable("no response");  // cannot happen over HTTP
    return unreachable(FailureReason(rc, error_buffer, std::nullopt, request.headers));
  }
  if (rc == CURLE_OK || x.stopped) return {};
  return Fail(FailureReason(rc, error_buffer, std::nullopt, request.headers));
}

}  // namespace talvoro::httpc
