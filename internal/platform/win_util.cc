/*
 * Wraps the Win32 calls for text, error messages, name comparison and file paths in standard
 * strings. Conversions and path lookups ask the system for the size they need and then fill a
 * buffer of that size. Failures come back as an empty string or, for messages, as the bare error
 * number.
 */
#include "internal/platform/win_util.h"

#include <string>
#include <vector>

namespace talvoro::platform::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  // A failed conversion gives the same empty result as empty input; callers cannot tell the two
  // apart.
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string Reason(DWORD err) {
  // The system allocates this buffer and stores its address here, so it must go back through
  // LocalFree. Inserts are ignored because no arguments are passed for placeholders such as %1.
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&text),
      0, nullptr);
  std::wstring w;
  if (n == 0 || text == nullptr) {
    // No English text installed: the user's language then.
    if (text != nullptr) ::LocalFree(text);
    text = nullptr;
    const DWORD m = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (m == 0 || text == nullptr) {
      if (text != nullptr) ::LocalFree(text);
      return "error " + std::to_string(err);
    }
  }
  w = text;
  ::LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) {
    w.pop_back();
  }
  if (w.empty()) return "error " + std::to_string(err);
  return Narrow(w);
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring FinalPath(HANDLE h) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    // On success n leaves out the terminator, so it is smaller than the buffer. Otherwise n is the
    // size needed, and the loop tries again with more room.
    if (n < buf.size()) {
      std::wstring p(buf.data(), n);
      // The UNC form is tested first because the shorter prefix matches it too.
      // \\?\UNC\server\share loses 8 characters and becomes \\server\share.
      if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
      if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
      return p;
    }
    buf.resize(n + 1);
  }
}

}  // namespace talvoro::platform::win
