#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/console.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

// The code page to restore; 0 once restored or when there is none. Set
// before any other thread runs; taken once by whichever ending comes first.
std::atomic<UINT> g_saved_output_cp{0};

void RestoreOutputCodePage() {
  const UINT cp = g_saved_output_cp.exchange(0);
  if (cp != 0) ::SetConsoleOutputCP(cp);
}

}  // namespace

void RestoreConsole() { RestoreOutputCodePage(); }

void InitConsole() {
  // Bytes as they are: no "\r\n" for "\n" from the C runtime's text mode.
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
  // A real console shows the UTF-8 bytes as text only with its output code
  // page set to UTF-8; the console is shared with the shell that started
  // the program, so its own code page comes back at the end.
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                       ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode);
  if (console) {
    const UINT old = ::GetConsoleOutputCP();
    if (old != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      g_saved_output_cp = old;
      std::atexit(&RestoreOutputCodePage);
    }
  }
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace talvoro::platform
