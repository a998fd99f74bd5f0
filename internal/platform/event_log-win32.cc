/*
 * Opens a Windows event source, writes each log line to it as one event cut to the size limit, and
 * closes it when the EventLog is destroyed; a failed open or write comes back as an error with the
 * system's reason.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/event_log_win32.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform::win {

std::wstring EventText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::wstring text = Widen(line);
  if (text.size() > kEventTextMax) {
    std::size_t n = kEventTextMax;
    // A high surrogate last would be half a character.
    if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.resize(n);
  }
  return text;
}

Result<std::unique_ptr<EventLog>> EventLog::Open(const std::wstring& source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, source.c_str());
  if (h == nullptr) return Fail("RegisterEventSourceW: " + Reason(::GetLastError()));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<EventLog>(new EventLog(h));
}

EventLog::~EventLog() { ::DeregisterEventSource(h_); }

Status EventLog::Report(WORD type, std::string_view line) {
  const std::wstring text = EventText(line);
  // Holds only a pointer into text, which must therefore live until ReportEventW returns.
  const wchar_t* strings[] = {text.c_str()};
  // Event 1 of the program's message table (event_messages-win32.mc) reads
  // "%1": the line alone.
  constexpr DWORD kEventId = 1;
  if (!::ReportEventW(h_, type, 0, kEventId, nullptr, 1, 0, strings, nullptr)) {
    return Fail("ReportEventW: " + Reason(::GetLastError()));
  }
  return {};
}

}  // namespace talvoro::platform::win
