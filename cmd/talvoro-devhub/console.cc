// The console: one page, its script and its style, carried in the program
// (console_files.h is generated from the files in console/).

#include <string_view>
#include <utility>

#include "cmd/talvoro-devhub/console_files.h"
#include "cmd/talvoro-devhub/hub.h"

namespace talvoro::devhub {

asio::awaitable<bool> Hub::Console(std::shared_ptr<HttpConn> conn, Request req) {
  // The page drives the admin interface, so it is shown to the same clients.
  if (std::optional<std::string> refusal = NotLocal(*conn, req, "the console", "console")) {
    co_return co_await conn->ReplyError(req, http::status::forbidden, *refusal);
  }
  if (req.method() != http::verb::get) {
    co_return co_await conn->ReplyError(req, http::status::method_not_allowed, "use GET");
  }
  const std::string_view path = TargetPath(req.target());
  std::string_view body = kConsoleHTML;
  std::string_view type = "text/html; charset=utf-8";
  if (path == "/console.js") {
    body = kConsoleJS;
    type = "text/javascript; charset=utf-8";
  } else if (path == "/console.css") {
    body = kConsoleCSS;
    type = "text/css; charset=utf-8";
  }
  co_return co_await conn->Reply(req, http::status::ok, std::string(body), type);
}

}  // namespace talvoro::devhub
