// Test program for the Windows process tests, by its first argument:
//   exit CODE         ends with the exit code CODE (decimal or 0x...)
//   tree PIDFILE      starts itself as "sleep PIDFILE" and sleeps; the
//                     child writes its process id to PIDFILE, then sleeps
//   sleep [PIDFILE]   writes its process id to PIDFILE if given, sleeps
//   write N           writes N bytes to standard error and standard output
//   stdin             tells on standard error what reading standard input gave
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void WriteAllTo(HANDLE h, const std::string& s) {
  DWORD n = 0;
  for (size_t at = 0; at < s.size(); at += n) {
    if (!::WriteFile(h, s.data() + at, static_cast<DWORD>(s.size() - at), &n, nullptr)) return;
  }
}

void WritePid(const char* path) {
  HANDLE f = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  WriteAllTo(f, std::to_string(::GetCurrentProcessId()));
  ::CloseHandle(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (mode == "sleep") {
    if (argc == 3) WritePid(argv[2]);
    ::Sleep(INFINITE);
  }
  if (mode == "tree" && argc == 3) {
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = std::string("\"") + self + "\" sleep \"" + argv[2] + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi)) {
      return 101;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::Sleep(INFINITE);
  }
  if (mode == "write" && argc == 3) {
    const std::string block(std::strtoul(argv[2], nullptr, 0), 'x');
    WriteAllTo(::GetStdHandle(STD_ERROR_HANDLE), block);
    WriteAllTo(::GetStdHandle(STD_OUTPUT_HANDLE), block);
    return 0;
  }
  if (mode == "stdin") {
    char c;
    DWORD n = 0;
    const BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
    WriteAllTo(::GetStdHandle(STD_ERROR_HANDLE), ok && n == 0 ? "eof" : "not eof");
    return 0;
  }
  return 100;
}
