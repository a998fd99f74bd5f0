#include "cmd/talvoro-node/owner_page.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "cmd/talvoro-node/owner_page_files.h"
#include "internal/history/usage_json.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/platform/fs.h"

namespace talvoro::cmd {
namespace {

constexpr int kDefaultDays = 7;
constexpr int kMaxDays = 3660;
constexpr int kEvents = 50;

// The value of name in a query ("days=7&x=1"), as sent; nullopt when absent.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

status::Response Asset(std::string_view content_type, std::string_view body) {
  status::Response r{200, std::string(content_type), std::string(body), {}};
  AddPageHeaders(r, true);
  return r;
}

}  // namespace

std::pair<std::string, std::shared_ptr<history::Writer>> OpenUsageHistory(
    const std::string& working_dir) {
  const auto fail = [](const Error& e) {
    logging::Print("usage history: " + e.message() + " \u2014 no history is kept");
    return std::pair<std::string, std::shared_ptr<history::Writer>>();
  };
  auto path = platform::AbsJoin(working_dir, history::kFileName);
  if (!path) return fail(path.error());
  auto dir = platform::AbsJoin(working_dir, ".");
  if (!dir) return fail(dir.error());
  if (auto made = platform::MkdirAll(*dir, 0755); !made) return fail(made.error());
  auto writer = history::Writer::Open({.path = *path});
  if (!writer) return fail(writer.error());
  return {*path, std::shared_ptr<history::Writer>(std::move(*writer))};
}

void AddPageHeaders(status::Response& response, bool cacheable) {
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; base-uri 'none'; form-action 'none'; "
                                "frame-ancestors 'none'");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  // The page and its files: asked again each time (a new program version
  // brings new ones); the figures: never kept at all.
  response.headers.emplace_back("Cache-Control", cacheable ? "no-cache" : "no-store");
}

status::Response OwnerPage::Page() const { return Asset("text/html; charset=utf-8", kOwnerHTML); }
status::Response OwnerPage::Script() const {
  return Asset("text/javascript; charset=utf-8", kOwnerJS);
}
status::Response OwnerPage::Style() const { return Asset("text/css; charset=utf-8", kOwnerCSS); }
status::Response OwnerPage::Icon() const { return Asset("image/svg+xml", kOwnerIcon); }

status::Response OwnerPage::Usage(const status::Request& request) const {
  int days = kDefaultDays;
  if (auto text = QueryValue(request.query, "days")) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
    if (ec != std::errc() || end != text->data() + text->size() || days < 1 || days > kMaxDays) {
      status::Response bad{400, "text/plain; charset=utf-8",
                           "days: a whole number from 1 to " + std::to_string(kMaxDays) + "\n",
                           {}};
      AddPageHeaders(bad, false);
      return bad;
    }
  }

  history::Usage usage;
  json::Value state = {{"on", !history_path_.empty()}};
  if (!history_path_.empty()) {
    std::lock_guard lock(mu_);
    if (!reader_) {
      auto opened = history::Store::Open(history_path_);
      if (opened) {
        reader_ = std::move(*opened);
      } else {
        state["error"] = opened.error().message();
      }
    }
    if (reader_) {
      auto read = reader_->Read(std::chrono::system_clock::now(), days, kEvents);
      if (read) {
        usage = std::move(*read);
      } else {
        state["error"] = read.error().message();
        reader_.reset();  // opened again at the next request
      }
    }
    if (writer_) {
      state["dropped"] = writer_->dropped();
      state["failed"] = writer_->failed();
    }
  }

  json::Value now = {{"chats", 0}, {"chatTokens", 0}};
  if (live_) {
    const auto live = live_->Now();
    now["chats"] = live.chats;
    now["chatTokens"] = live.chat_tokens;
  }

  json::Value body = history::UsageValue(usage);
  body["history"] = std::move(state);
  body["now"] = std::move(now);
  status::Response r{200, "application/json", json::Write(body), {}};
  AddPageHeaders(r, false);
  return r;
}

}  // namespace talvoro::cmd
