// The console's output code page, which the program sets to UTF-8 for its
// run, comes back to what it was however the program ends: returning from
// main, or platform::Exit (after a fatal line, `start`'s end, a help
// request), which runs no clean-up of the C runtime.
#include <windows.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/win_test_support.h"

namespace talvoro::platform {
namespace {

namespace wintest = talvoro::testing::wintest;

// The directory of this test program, where console_probe is.
std::wstring OwnDirectory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

// Runs console_probe with args in this process's console, its standard
// output and error the console's screen; its exit code.
DWORD RunProbe(const std::wstring& args) {
  std::wstring line = L"\"" + OwnDirectory() + L"\\console_probe.exe\" " + args;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr);
  if (screen == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CONOUT$: " << ::GetLastError();
    return 0xFFFFFFFF;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = screen;
  si.hStdError = screen;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
  ::CloseHandle(screen);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
    return 0xFFFFFFFF;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return code;
}

TEST(ConsoleWin32Test, CodePageComesBackHoweverTheProgramEnds) {
  // A console of this test's own, which the probe shares.
  // (Under Wine without a display the process has one already, with no
  // window: AllocConsole then fails.)
  const bool allocated = ::AllocConsole() != 0;
  const UINT before = ::GetConsoleOutputCP();
  if (!::SetConsoleOutputCP(437)) {
    // Wine gives a console only to a program started on a terminal.
    if (std::getenv("TALVORO_CONSOLE_TEST") == nullptr) {
      GTEST_SKIP() << "no console here; console_win32_test.sh runs this on a terminal";
    }
    FAIL() << "no console: " << ::GetLastError();
  }
  for (const wchar_t* args : {L"return", L"exit 0", L"exit 1"}) {
    // The probe saw a console and set UTF-8 (its status would say if not).
    EXPECT_EQ(RunProbe(args), args[0] == L'r' ? 0u : static_cast<DWORD>(args[5] - L'0'));
    EXPECT_EQ(::GetConsoleOutputCP(), 437u) << wintest::Utf8(args);
    ::SetConsoleOutputCP(437);
  }
  ::SetConsoleOutputCP(before);
  if (allocated) ::FreeConsole();
}

}  // namespace
}  // namespace talvoro::platform
