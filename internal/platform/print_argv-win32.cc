// Test program for the Windows process tests: writes the arguments it
// received, as CommandLineToArgvW splits its command line (the rules a
// Windows program's argv follows), to standard output in UTF-8, each one
// followed by a NUL byte.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return 2;
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::wstring w = argv[i];
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), len,
                          nullptr, nullptr);
    out += s;
    out += '\0';
  }
  ::LocalFree(argv);
  DWORD written = 0;
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  for (size_t at = 0; at < out.size(); at += written) {
    if (!::WriteFile(h, out.data() + at, static_cast<DWORD>(out.size() - at), &written, nullptr)) {
      return 3;
    }
  }
  return 0;
}
