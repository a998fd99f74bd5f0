// What the Windows platform tests share: a fresh directory per test and
// environment variables set for one test. Windows only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::platform::wintest {

// A new directory under the temporary directory, removed (read-only marks
// and all) with what it holds.
class TempDir {
 public:
  // CreateDirectoryW fails when the name exists, so a success means the directory is new. The
  // process id, tick count and attempt number keep names apart; after 100 failed attempts path_
  // stays empty.
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      std::wstring p = std::wstring(base, n) + L"talvoro-test-" +
                       std::to_wstring(::GetCurrentProcessId()) + L"-" +
                       std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(i);
      if (::CreateDirectoryW(p.c_str(), nullptr)) path_ = p;
    }
    // ASSERT macros return from the function and cannot be used in a constructor, so the failure
    // is only recorded and the object lives on with an empty path.
    if (path_.empty()) ADD_FAILURE() << "no temporary directory";
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Windows refuses to delete files marked read-only, so the marks are cleared before the
    // removal.
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::wstring& wpath() const { return path_; }
  // The path in UTF-8, with name appended after a backslash when given.
  std::string path(const std::string& name = "") const {
    std::string p = Utf8(path_);
    if (!name.empty()) p += "\\" + name;
    return p;
  }

  // The first call measures, the second fills. Passing the length instead of -1 keeps a
  // terminating NUL out of the count, so n is exactly the string's size. The API rejects a length
  // of zero, hence the early return.
  static std::string Utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
  }
  static std::wstring Wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
  }

 private:
  std::wstring path_;
};

// Sets (or, with nullopt, removes) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    // The longest value Windows allows is 32767 characters; one more holds the terminator.
    std::vector<wchar_t> buf(32768);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    // A result of 0 can mean an empty value or a missing variable. The last error, cleared before
    // the call, tells them apart, so that an empty variable comes back empty and a missing one is
    // removed again.
    if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buf.data(), n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  // nullopt when the variable was not set before.
  std::optional<std::wstring> old_;
};

// A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
// failure. An existing file is replaced.
inline void WriteBytes(const std::wstring& path, const std::string& data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  ::CloseHandle(h);
}

}  // namespace talvoro::platform::wintest
