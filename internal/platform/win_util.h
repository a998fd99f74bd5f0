// Helpers that the Windows implementations share: text between UTF-8 and
// UTF-16, the system's text for an error code, and handles closed on every
// way out. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace talvoro::platform::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's text for an error code (FormatMessageW, in UTF-8, without the
// final line break), "error N" when the system has none.
std::string Reason(DWORD err);

// Case-insensitive comparison as the file system does it for names.
bool SameName(std::wstring_view a, std::wstring_view b);

// The path the handle's file really has (through every link), without the
// "\\?\" prefix; empty when the system cannot say.
std::wstring FinalPath(HANDLE h);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~Handle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  // Closes now and tells whether the close succeeded.
  bool Close() {
    const bool ok = !valid() || ::CloseHandle(h_) != 0;
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace talvoro::platform::win
