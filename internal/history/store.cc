/*
 * Keeps the history of events in SQLite, as single rows and as running totals per local day. Write
 * stores each event of a batch in events and adds its Contribution to the day's row in daily, in
 * one transaction, so the two tables agree. Prune deletes from events alone, so later on the
 * totals can't be recomputed from the rows. Read takes the day list, the sums and the latest
 * events in one read transaction. The SQL strings, the Bind numbers and RowTotals are tied by
 * column order only: change them together.
 */
#include "internal/history/store.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "internal/platform/platform.h"

namespace talvoro::history {
namespace {

using Clock = std::chrono::system_clock;

// The tables as the README documents them. Times are Unix milliseconds; a
// day is the machine's local date of the event.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  at_ms INTEGER NOT NULL,
  day TEXT NOT NULL,
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL,
  subject TEXT NOT NULL,
  detail TEXT NOT NULL,
  reason TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  tokens INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS events_at ON events (at_ms);
CREATE TABLE IF NOT EXISTS daily (
  day TEXT PRIMARY KEY,
  jobs_completed INTEGER NOT NULL DEFAULT 0,
  jobs_failed INTEGER NOT NULL DEFAULT 0,
  chats_answered INTEGER NOT NULL DEFAULT 0,
  chats_failed INTEGER NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0,
  container_ms INTEGER NOT NULL DEFAULT 0,
  pauses INTEGER NOT NULL DEFAULT 0,
  connection_losses INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version = 1;
)sql";

constexpr char kInsertEvent[] =
    "INSERT INTO events (at_ms, day, kind, outcome, subject, detail, reason, duration_ms, tokens)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The first event of a day inserts its row; later ones hit the primary key and add to it. excluded
// is the row that was to be inserted, the bare name the stored one: 2 jobs stored and 1 excluded
// leave 3.
constexpr char kAddToDay[] =
    "INSERT INTO daily (day, jobs_completed, jobs_failed, chats_answered, chats_failed, tokens,"
    " container_ms, pauses, connection_losses) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (day) DO UPDATE SET"
    " jobs_completed = jobs_completed + excluded.jobs_completed,"
    " jobs_failed = jobs_failed + excluded.jobs_failed,"
    " chats_answered = chats_answered + excluded.chats_answered,"
    " chats_failed = chats_failed + excluded.chats_failed,"
    " tokens = tokens + excluded.tokens,"
    " container_ms = container_ms + excluded.container_ms,"
    " pauses = pauses + excluded.pauses,"
    " connection_losses = connection_losses + excluded.connection_losses";
constexpr char kTotalsColumns[] =
    "SUM(jobs_completed), SUM(jobs_failed), SUM(chats_answered), SUM(chats_failed), SUM(tokens),"
    " SUM(container_ms), SUM(pauses), SUM(connection_losses)";

// One prepared statement, finalized on every way out.
class Statement {
 public:
  // A constructor can't return the failure, so rc_ keeps it: check ok() before binding or
  // stepping.
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // SQLITE_TRANSIENT has SQLite copy the text at once; Write binds temporaries, such as
  // ShortReason's result, that are gone before Step.
  void Bind(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  // A stepped statement refuses new bindings until it is reset, and sqlite3_reset alone keeps the
  // old ones.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    // The pointer is SQLite's and lasts only until the next step or reset, so the text is copied
    // out. NULL becomes an empty string.
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// first is the column of jobs_completed: 1 in Read's day list, where the day comes before it, 0 in
// the sums.
Totals RowTotals(const Statement& s, int first) {
  Totals t;
  t.jobs_completed = s.Int(first);
  t.jobs_failed = s.Int(first + 1);
  t.chats_answered = s.Int(first + 2);
  t.chats_failed = s.Int(first + 3);
  t.tokens = s.Int(first + 4);
  t.container_ms = s.Int(first + 5);
  t.pauses = s.Int(first + 6);
  t.connection_losses = s.Int(first + 7);
  return t;
}

// What one event adds to its day.
Totals Contribution(const Event& e) {
  Totals t;
  switch (e.kind) {
    case Kind::kJob:
      (e.ok ? t.jobs_completed : t.jobs_failed) = 1;
      // Failed jobs count their time too.
      t.container_ms = e.duration.count();
      break;
    case Kind::kChat:
      (e.ok ? t.chats_answered : t.chats_failed) = 1;
      t.tokens = e.tokens;
      break;
    case Kind::kPause:
      t.pauses = 1;
      break;
    // Adds nothing, yet Write still upserts the day, so a day with only a resume has a row of
    // zeros in daily.
    case Kind::kResume:
      break;
    case Kind::kConnection:
      t.connection_losses = 1;
      break;
  }
  return t;
}

int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Zero-padded year, month and day make text order the same as date order, which Read's day >= ?
// and MIN(day) rest on. A time that can't be converted gets the 0000 date, which sorts before the
// others.
std::string LocalDay(Clock::time_point t) {
  const auto local = platform::LocalTime(Clock::to_time_t(t));
  if (!local) return "0000-00-00";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local->tm_year + 1900, local->tm_mon + 1,
                local->tm_mday);
  return buf;
}

std::string ShortReason(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.size() > kMaxReason) {
    // text[cut] is the first byte dropped. If it continues a character, that character straddles
    // the limit and goes whole: for a two-byte one starting at kMaxReason - 1, cut moves back by
    // one.
    std::size_t cut = kMaxReason;
    // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX: SQLite does not serialize calls on this connection, so only one thread at a time may
  // use a Store.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite can hand out a handle even when the open fails; it needs closing, once its message is
    // copied.
    sqlite3_close(db);
    return Fail(path + ": " + why);
  }
  // From here the Store owns db, so the early returns below close it.
  std::unique_ptr<Store> store(new Store(db, path));
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  // WAL: a reader (the status endpoint) never waits for the writer, and a
  // crash of the process loses no committed batch. NORMAL: a commit does
  // not wait for the disk; the checkpoint after each batch does (Write).
  if (auto st = store->Exec("PRAGMA journal_mode = WAL"); !st) return Fail(st.error());
  if (auto st = store->Exec("PRAGMA synchronous = NORMAL"); !st) return Fail(st.error());
  if (auto st = store->Exec(kSchema); !st) return Fail(st.error());
  return store;
}

// sqlite3_close refuses while a statement is unfinalized; Statement objects live only inside
// Write, Prune and Read, so none is left here.
Store::~Store() { sqlite3_close(db_); }

// Reads the connection's latest error, so call it before anything else runs on db_.
Error Store::Failure(std::string_view what) const {
  return Error(path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Status Store::Exec(const char* sql) const {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Fail(path_ + ": " + why);
  }
  return {};
}

Status Store::Write(const std::vector<Event>& batch) {
  if (batch.empty()) return {};
  // Prepared ahead of BEGIN, so that a failure here leaves no transaction open.
  Statement insert(db_, kInsertEvent);
  Statement add(db_, kAddToDay);
  if (!insert.ok() || !add.ok()) return Fail(Failure("prepare"));
  // IMMEDIATE takes the write lock now, so the wait for another writer happens here and not
  // halfway through the batch.
  if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
  for (const Event& e : batch) {
    const std::string day = LocalDay(e.at);
    insert.Bind(1, UnixMillis(e.at));
    insert.Bind(2, day);
    insert.Bind(3, KindName(e.kind));
    insert.Bind(4, OutcomeName(e));
    insert.Bind(5, e.subject);
    insert.Bind(6, e.detail);
    insert.Bind(7, ShortReason(e.reason));
    insert.Bind(8, static_cast<int64_t>(e.duration.count()));
    insert.Bind(9, e.tokens);
    const Totals t = Contribution(e);
    add.Bind(1, day);
    add.Bind(2, t.jobs_completed);
    add.Bind(3, t.jobs_failed);
    add.Bind(4, t.chats_answered);
    add.Bind(5, t.chats_failed);
    add.Bind(6, t.tokens);
    add.Bind(7, t.container_ms);
    add.Bind(8, t.pauses);
    add.Bind(9, t.connection_losses);
    if (insert.Step() != SQLITE_DONE || add.Step() != SQLITE_DONE) {
      // Taken before the ROLLBACK, which would replace the connection's message.
      Error failed = Failure("write");
      (void)Exec("ROLLBACK");
      return Fail(std::move(failed));
    }
    insert.Reset();
    add.Reset();
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
  if (auto st = Exec("COMMIT"); !st) {
    (void)Exec("ROLLBACK");
    return st;
  }
  // Under synchronous NORMAL a commit in WAL mode is on the disk only once
  // the log is synced, which a checkpoint does: one per batch bounds what a
  // power cut takes to the batch being written (the writer's window).
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK) {
    // The batch is committed by now: writing it again after this error would count it twice in
    // daily.
    return Fail(Failure("checkpoint"));
  }
  return {};
}

Status Store::Prune(Clock::time_point now) {
  Statement del(db_, "DELETE FROM events WHERE at_ms < ?");
  if (!del.ok()) return Fail(Failure("prepare"));
  // The comparison is strict, so an event exactly kEventDays old stays.
  del.Bind(1, UnixMillis(now - kEventDays));
  if (del.Step() != SQLITE_DONE) return Fail(Failure("prune"));
  return {};
}

Result<Usage> Store::Read(Clock::time_point now, int days, int max_events) const {
  Usage usage;
  // A read transaction: every figure from the same state of the store.
  if (auto st = Exec("BEGIN"); !st) return Fail(st.error());
  // Ends the transaction on each return below. The statements live in inner scopes and are
  // finalized first, and an error's text is built before this COMMIT runs.
  struct EndRead {
    const Store* s;
    ~EndRead() { (void)s->Exec("COMMIT"); }
  } end_read{this};

  const auto day_ago = [&](int n) { return LocalDay(now - std::chrono::hours(24) * n); };
  const std::string today = LocalDay(now);
  {
    Statement s(db_,
                "SELECT day, jobs_completed, jobs_failed, chats_answered, chats_failed, tokens,"
                " container_ms, pauses, connection_losses FROM daily WHERE day >= ?"
                " ORDER BY day DESC");
    if (!s.ok()) return Fail(Failure("read"));
    // days counts today: 7 binds the date six days back, 1 binds today.
    s.Bind(1, day_ago(days - 1));
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) usage.days.push_back({s.Text(0), RowTotals(s, 1)});
    if (rc != SQLITE_DONE) return Fail(Failure("read"));
  }
  const auto sum = [&](const std::string& since, Totals& into) -> Status {
    Statement s(db_, (std::string("SELECT ") + kTotalsColumns + ", MIN(day) FROM daily WHERE day >= ?").c_str());
    if (!s.ok()) return Fail(Failure("read"));
    s.Bind(1, since);
    // An aggregate without GROUP BY gives one row even when no day matches. Its sums are NULL
    // then, which Int reads as 0.
    if (s.Step() != SQLITE_ROW) return Fail(Failure("read"));
    into = RowTotals(s, 0);
    // Column 8 is MIN(day), behind the eight sums; it is NULL while daily has no rows.
    if (since.empty()) usage.first_day = s.Text(8);
    return {};
  };
  if (auto st = sum(today, usage.today); !st) return Fail(st.error());
  if (auto st = sum(day_ago(6), usage.last_7_days); !st) return Fail(st.error());
  if (auto st = sum("", usage.all); !st) return Fail(st.error());
  {
    Statement s(db_,
                "SELECT at_ms, kind, outcome, subject, detail, reason, duration_ms, tokens"
                " FROM events ORDER BY at_ms DESC, id DESC LIMIT ?");
    if (!s.ok()) return Fail(Failure("read"));
    s.Bind(1, static_cast<int64_t>(max_events));
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      // Filled by position: five strings in a row, so swapped columns would still compile.
      usage.events.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5),
                              s.Int(6), s.Int(7)});
    }
    if (rc != SQLITE_DONE) return Fail(Failure("read"));
  }
  return usage;
}

}  // namespace talvoro::history
