/*
 * Turns a Usage, as Store::Read returns it, into one JSON object. The days and the summary's spans
 * go through the same TotalsValue, so their keys agree.
 */
#include "internal/history/usage_json.h"

namespace talvoro::history {
namespace {

// container_ms becomes hours: 5400000 / 3.6e6 = 1.5.
nlohmann::json TotalsValue(const Totals& t) {
  return {
      {"jobsCompleted", t.jobs_completed},
      {"jobsFailed", t.jobs_failed},
      {"chatsAnswered", t.chats_answered},
      {"chatsFailed", t.chats_failed},
      {"tokens", t.tokens},
      {"containerHours", static_cast<double>(t.container_ms) / 3.6e6},
      {"pauses", t.pauses},
      {"connectionLosses", t.connection_losses},
  };
}

}  // namespace

nlohmann::json UsageValue(const Usage& usage) {
  // array() because a default json value is null: with no days this still gives [].
  nlohmann::json days = nlohmann::json::array();
  for (const DayTotals& d : usage.days) {
    nlohmann::json v = TotalsValue(d.totals);
    v["day"] = d.day;
    days.push_back(std::move(v));
  }
  nlohmann::json events = nlohmann::json::array();
  for (const StoredEvent& e : usage.events) {
    // A braced list whose elements are all pairs starting with a string becomes an object, not an
    // array.
    events.push_back({
        {"atMs", e.at_ms},
        {"kind", e.kind},
        {"outcome", e.outcome},
        {"subject", e.subject},
        {"detail", e.detail},
        {"reason", e.reason},
        {"durationMs", e.duration_ms},
        {"tokens", e.tokens},
    });
  }
  return {
      {"days", std::move(days)},
      {"summary",
       {{"today", TotalsValue(usage.today)},
        {"last7Days", TotalsValue(usage.last_7_days)},
        {"sinceStart", TotalsValue(usage.all)}}},
      {"since", usage.first_day},
      {"events", std::move(events)},
  };
}

}  // namespace talvoro::history
