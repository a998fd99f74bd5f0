// The usage history as /usage.json answers it.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/history/store.h"

namespace talvoro::history {

// {"days":[...],"summary":{"today":..,"last7Days":..,"sinceStart":..},
//  "since":"2027-01-01","events":[...]}; figures as the README lists them.
nlohmann::json UsageValue(const Usage& usage);

}  // namespace talvoro::history
