// A log line as the string of its Application event (event_log-win32.cc).
// What Wine then does with the event (it keeps none: it writes the string to
// its debug channel) is checked by service_win32_test.sh.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/platform/event_log_win32.h"

namespace talvoro::platform::win {
namespace {

TEST(EventLogWin32Test, EventTextIsTheLineWithoutItsLineFeed) {
  struct Case {
    std::string line;
    std::wstring want;
  };
  const Case cases[] = {
      {"2026/12/15 06:00:00 connected as node n1\n", L"2026/12/15 06:00:00 connected as node n1"},
      {"no line feed", L"no line feed"},
      {"two\n\n", L"two\n"},  // only the one the logger added
      {"agent stopped: x \xE2\x80\x94 reconnecting in 5s\n", L"agent stopped: x \u2014 reconnecting in 5s"},
      {"bad \xFF byte\n", L"bad \uFFFD byte"},
      {"\n", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(EventText(c.line), c.want) << c.line;
}

TEST(EventLogWin32Test, LongLinesAreCutToWhatAnEventTakesNeverInsideACharacter) {
  const std::string longest(kEventTextMax, 'x');
  EXPECT_EQ(EventText(longest + "\n"), std::wstring(kEventTextMax, L'x'));
  EXPECT_EQ(EventText(longest + "yz"), std::wstring(kEventTextMax, L'x'));
  // U+1F600 is a surrogate pair; its first half would be the last kept.
  const std::string straddling = std::string(kEventTextMax - 1, 'x') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(EventText(straddling), std::wstring(kEventTextMax - 1, L'x'));
  const std::string fitting = std::string(kEventTextMax - 2, 'x') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(EventText(fitting).size(), kEventTextMax);
}

// Every program that links the platform carries the message table that the
// installer registers for the event source: event 1 reads as its string.
TEST(EventLogWin32Test, EventOneOfTheMessageTableIsTheLineAlone) {
  for (const std::wstring line : {L"2026/12/15 06:00:00 connected as node n1", L"100% done %2", L""}) {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        ::GetModuleHandleW(nullptr), 1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&text), 0, reinterpret_cast<va_list*>(args));
    ASSERT_TRUE(n > 0 || line.empty()) << ::GetLastError();
    EXPECT_EQ(std::wstring(text != nullptr ? text : L"", n), line);
    if (text != nullptr) ::LocalFree(text);
  }
}

}  // namespace
}  // namespace talvoro::platform::win
