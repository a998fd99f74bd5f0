// The usage history on disk: one SQLite database in the node's working
// directory. Single events are kept for kEventDays; the totals of each day
// are kept for ever. Its tables are meant to be read with the store's own
// tools too (sqlite3), so their names and columns stay as documented in the
// README.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/history/event.h"

struct sqlite3;

namespace talvoro::history {

// The store's file name in the working directory.
inline constexpr char kFileName[] = "talvoro-history.sqlite";
// How long single events are kept.
inline constexpr std::chrono::hours kEventDays{30 * 24};
// How long a statement waits for the other connection (the writer, or a
// reader of the status endpoint) to let go of the file.
inline constexpr std::chrono::milliseconds kBusyTimeout{1000};

struct Totals {
  int64_t jobs_completed = 0;
  int64_t jobs_failed = 0;
  int64_t chats_answered = 0;
  int64_t chats_failed = 0;
  int64_t tokens = 0;
  int64_t container_ms = 0;
  int64_t pauses = 0;
  int64_t connection_losses = 0;
  bool operator==(const Totals&) const = default;
};

struct DayTotals {
  std::string day;  // the machine's local date, "2027-01-04"
  Totals totals;
};

struct StoredEvent {
  int64_t at_ms = 0;  // Unix time in milliseconds
  std::string kind;
  std::string outcome;
  std::string subject;
  std::string detail;
  std::string reason;
  int64_t duration_ms = 0;
  int64_t tokens = 0;
};

struct Usage {
  std::vector<DayTotals> days;  // newest first, only days with a record
  Totals today;
  Totals last_7_days;  // today and the six days before
  Totals all;          // since the history began
  std::string first_day;  // empty while the history is empty
  std::vector<StoredEvent> events;  // newest first
};

// The local date of t as the store writes it.
std::string LocalDay(std::chrono::system_clock::time_point t);
// The reason as the store keeps it: its first line, cut to kMaxReason bytes.
std::string ShortReason(std::string_view text);

class Store {
 public:
  // Opens (or creates) the database at path: WAL journal, synchronous
  // NORMAL, the tables made when missing. Errors read "<path>: <reason>".
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The events and their days' totals, in one transaction, then a
  // checkpoint so that they are on the disk (see the README's note on
  // power cuts).
  Status Write(const std::vector<Event>& batch);
  // Removes the single events older than kEventDays before now.
  Status Prune(std::chrono::system_clock::time_point now);
  // The totals of the last `days` days (1..3660), the summary, and the last
  // max_events events.
  Result<Usage> Read(std::chrono::system_clock::time_point now, int days,
                     int max_events = 50) const;

 private:
  Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Status Exec(const char* sql) const;
  Error Failure(std::string_view what) const;

  sqlite3* db_;
  std::string path_;
};

}  // namespace talvoro::history
