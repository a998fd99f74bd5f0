// The output record's files on Windows (record_file.h). Names are UTF-8 in
// the interface and UTF-16 towards Windows.
#include "tests/support/record_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "tests/support/secrets.h"

namespace talvoro::testing {
namespace {

std::string Utf8(const std::wstring& w) {
  // The conversion call fails on a length of zero, so empty input is answered here.
  if (w.empty()) return "";
  // The first call only measures. With an explicit length no terminator is counted: L"é" is one
  // UTF-16 unit and gives n = 2, exactly the bytes the second call fills in.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
  }
  return s;
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return L"";
  // Counts UTF-16 units, not characters; a failed conversion gives 0 and so an empty string.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  }
  return w;
}

// The program's file name without ".exe", as the POSIX side's
// program_invocation_short_name reads.
std::string ProgramName() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // n leaves out the terminator and is 0 on failure, which makes the program name empty.
  buf.resize(n);
  return Utf8(std::filesystem::path(buf).stem().wstring());
}

}  // namespace

std::string RecordFilePath(const char* suffix) {
  // Read as UTF-16, so that a directory name outside the ANSI code page survives.
  const wchar_t* dir = ::_wgetenv(L"TALVORO_TEST_OUTPUT_DIR");
  if (dir == nullptr || *dir == L'\0') return "";
  // A failure here is not lost: AppendToRecord then cannot open the file and fails the test.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return Utf8(dir) + "/" + ProgramName() + "." + std::to_string(::GetCurrentProcessId()) +
         suffix;
}

// FILE_APPEND_DATA alone: every write goes to the end of the file whole,
// whichever process or thread writes.
void AppendToRecord(const std::string& path, const std::string& text) {
  static std::mutex mu;
  // Keeps the chunks of one long text together among this process's threads; other processes do
  // not share this lock.
  std::lock_guard lock(mu);
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot record test output in " << path << ": error " << ::GetLastError();
    return;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
    // A write that succeeds with no bytes would otherwise loop forever.
    if (!::WriteFile(h, rest.data(), chunk, &n, nullptr) || n == 0) {
      ADD_FAILURE() << "cannot record test output in " << path << ": error " << ::GetLastError();
      break;
    }
    rest.remove_prefix(n);
  }
  ::CloseHandle(h);
}

}  // namespace talvoro::testing
