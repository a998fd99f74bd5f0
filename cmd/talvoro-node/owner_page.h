// The owner's page on the status endpoint: GET / (the page), its script and
// style (each from a route of its own, as the page's content security policy
// asks), and GET /usage.json, the usage history and the work running now.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/history/live.h"
#include "internal/history/store.h"
#include "internal/history/writer.h"
#include "internal/status/server.h"

namespace talvoro::cmd {

// What the page's routes read. The store is read through a connection of
// the routes' own (the writer keeps its own), opened at the first request.
class OwnerPage {
 public:
  // history_path empty: the node keeps no history; writer may be null then.
  OwnerPage(std::string history_path, std::shared_ptr<const history::Writer> writer,
            std::shared_ptr<const history::Live> live)
      : history_path_(std::move(history_path)), writer_(std::move(writer)), live_(std::move(live)) {}

  status::Response Page() const;
  status::Response Script() const;
  status::Response Style() const;
  status::Response Icon() const;
  // ?days=N (1..3660, 7 when absent): the totals of those days, the summary,
  // the last 50 events, the chats open now and the history's own state.
  status::Response Usage(const status::Request& request) const;

 private:
  const std::string history_path_;
  const std::shared_ptr<const history::Writer> writer_;
  const std::shared_ptr<const history::Live> live_;
  mutable std::mutex mu_;
  mutable std::unique_ptr<history::Store> reader_;  // guarded by mu_
};

// The usage history in the working directory (made when missing), with
// its writer, or an empty path and null when it cannot be opened: then one
// log line, and the node works on without it.
std::pair<std::string, std::shared_ptr<history::Writer>> OpenUsageHistory(
    const std::string& working_dir);

// The headers every answer of the page's routes carries: the page runs only
// its own script and style, is framed by no other site, and its figures are
// never kept by a cache.
void AddPageHeaders(status::Response& response, bool cacheable);

}  // namespace talvoro::cmd
