// The Windows event log as the service's log (service-win32.cc): one event
// per log line in the Application log. Windows only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::platform::win {

// The longest string one event takes (ReportEventW refuses a longer one).
inline constexpr std::size_t kEventTextMax = 31839;

// A log line as the string of its event: without its final line feed, in
// UTF-16 (invalid UTF-8 as U+FFFD), cut to kEventTextMax characters, never
// inside a surrogate pair.
std::wstring EventText(std::string_view line);

class EventLog {
 public:
  // Registers source for reporting (RegisterEventSourceW). A source the
  // installer did not register still reports, into the Application log.
  static Result<std::unique_ptr<EventLog>> Open(const std::wstring& source);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog();

  // One event of type (EVENTLOG_INFORMATION_TYPE, EVENTLOG_ERROR_TYPE) and
  // event id 1, whose one string is EventText(line).
  Status Report(WORD type, std::string_view line);

 private:
  explicit EventLog(HANDLE h) : h_(h) {}
  HANDLE h_;
};

}  // namespace talvoro::platform::win
