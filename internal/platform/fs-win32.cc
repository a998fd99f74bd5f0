// File-system access for the job directories on Windows. A directory that a
// container could write may hold links (symbolic links, junctions, and under
// Wine the Unix links it shows as plain files): they are never followed, and
// a file reached through one is refused.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

using win::Handle;
using win::Narrow;
using win::Reason;
using win::Widen;

tl::unexpected<Error> PathError(std::string_view op, const std::string& path, DWORD err) {
  return Fail(std::string(op) + " " + path + ": " + Reason(err));
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of p that names a drive or share rather than a
// directory: "C:\", "\\server\share\", "\\?\C:\"; 0 for a relative path.
size_t RootLength(std::wstring_view p) {
  size_t i = 0;
  if (p.rfind(L"\\\\?\\", 0) == 0) i = 4;
  if (p.size() >= i + 2 && p[i + 1] == L':') return p.size() > i + 2 && IsSeparator(p[i + 2]) ? i + 3 : i + 2;
  if (i == 0 && p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    // \\server\share\ : two names after the leading pair.
    size_t at = 2;
    for (int names = 0; names < 2; ++names) {
      while (at < p.size() && !IsSeparator(p[at])) ++at;
      if (at < p.size()) ++at;
    }
    return at;
  }
  return 0;
}

bool IsDir(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory part of path and the name in it ("." for a bare name).
std::pair<std::wstring, std::wstring> SplitName(const std::wstring& path) {
  size_t at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  if (at == 0) return {L".", path};
  std::wstring dir = path.substr(0, at);
  if (dir.size() > RootLength(dir)) dir.pop_back();
  return {dir, path.substr(at)};
}

// Whether the file open as h is the entry path names, rather than something
// a link there leads to: a reparse point is one by its attributes; a Unix
// link under Wine shows only in the final path, which then lies elsewhere
// than the directory's final path and the entry's name.
bool ReachedThroughLink(HANDLE h, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return true;
  }
  const std::wstring final_path = win::FinalPath(h);
  if (final_path.empty()) return false;
  const auto [dir, name] = SplitName(path);
  Handle dh(::CreateFileW(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dh.valid()) return false;
  std::wstring expected = win::FinalPath(dh.get());
  if (expected.empty()) return false;
  if (!IsSeparator(expected.back())) expected += L'\\';
  expected += name;
  return !win::SameName(final_path, expected);
}

// The error a link in the way gets, as the system gives it for a link that
// a create must not pass.
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

}  // namespace

Result<std::string> AbsJoin(const std::string& dir, const std::string& name) {
  const std::filesystem::path joined = std::filesystem::path(Widen(dir)) / Widen(name);
  const std::wstring& in = joined.native();
  // GetFullPathNameW makes the path absolute against the current directory
  // (of the drive it names), resolves "." and "..", and turns '/' into '\'.
  std::vector<wchar_t> buf(MAX_PATH + 1);
  DWORD n = 0;
  for (;;) {
    n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return Fail("abs " + Narrow(in) + ": " + Reason(::GetLastError()));
    if (n < buf.size()) break;
    buf.resize(n + 1);
  }
  std::wstring out(buf.data(), n);
  while (out.size() > RootLength(out) && out.size() > 1 && IsSeparator(out.back())) out.pop_back();
  return Narrow(out);
}

Status MkdirAll(const std::string& path, unsigned, bool* created) {
  if (created != nullptr) *created = false;
  const std::wstring wpath = Widen(path);
  // Mostly only the last directory is missing: one call.
  if (::CreateDirectoryW(wpath.c_str(), nullptr)) {
    if (created != nullptr) *created = true;
    return {};
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS && IsDir(wpath)) return {};
  // Each prefix that ends before a separator, after the drive or share,
  // then the path itself.
  const size_t root = RootLength(wpath);
  for (size_t end = root;; ++end) {
    while (end < wpath.size() && !IsSeparator(wpath[end])) ++end;
    const std::wstring prefix = wpath.substr(0, end);
    if (prefix.size() > root && !IsSeparator(prefix.back())) {
      if (::CreateDirectoryW(prefix.c_str(), nullptr)) {
        if (end >= wpath.size() && created != nullptr) *created = true;
      } else {
        const DWORD err = ::GetLastError();
        if (!IsDir(prefix)) {
          // Something that is not a directory stands in the way.
          return PathError("mkdir", Narrow(prefix),
                           ::GetFileAttributesW(prefix.c_str()) != INVALID_FILE_ATTRIBUTES
                               ? ERROR_DIRECTORY
                               : err);
        }
      }
    }
    if (end >= wpath.size()) return {};
  }
}

Status RemoveEmptyDir(const std::string& path) {
  const std::wstring wpath = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return PathError("remove", path, ERROR_DIRECTORY);
  }
  if (!::RemoveDirectoryW(wpath.c_str())) return PathError("remove", path, ::GetLastError());
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, unsigned) {
  const std::wstring wpath = Widen(path);
  // The link itself is opened, never its target; the file is truncated only
  // once it is known to be no link.
  Handle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return PathError("open", path, ::GetLastError());
  if (ReachedThroughLink(h.get(), wpath)) return PathError("open", path, kLinkRefused);
  if (!::SetEndOfFile(h.get())) return PathError("open", path, ::GetLastError());
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data(), chunk, &n, nullptr)) {
      return PathError("write", path, ::GetLastError());
    }
    data.remove_prefix(n);
  }
  if (!h.Close()) return PathError("close", path, ::GetLastError());
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  const std::wstring wpath = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Fail("read " + path + ": is a directory");
  }
  Handle h(::CreateFileW(wpath.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return PathError("open", path, ::GetLastError());
  if (ReachedThroughLink(h.get(), wpath)) return PathError("open", path, kLinkRefused);
  // A named pipe, a console or a device under a file's name: no regular file.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Fail("read " + path + ": not a regular file");
  const auto too_large = [&] {
    return Fail("read " + path + ": file too large (over " + std::to_string(max_bytes) + " bytes)");
  };
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return PathError("stat", path, ::GetLastError());
  const auto claimed = static_cast<std::uintmax_t>(size.QuadPart > 0 ? size.QuadPart : 0);
  if (claimed > max_bytes) return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(claimed));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return data;
      return PathError("read", path, ::GetLastError());
    }
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) return too_large();
    data.append(buf, n);
  }
}

namespace {

// Removes one entry whose attributes are known: a read-only mark is taken
// off first (a worker's files often carry it, and it stops a delete), a link
// goes as a link, a directory after what it holds. Returns 0 or the error.
DWORD RemoveEntry(const std::wstring& path, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A directory link (junction, symbolic link) is removed as a directory:
    // the link goes, its target stays.
    if (dir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) return 0;
    return ::GetLastError();
  }
  if (!dir) {
    if (::DeleteFileW(path.c_str())) return 0;
    return ::GetLastError();
  }
  // A Unix link to a directory shows under Wine as the directory: its final
  // path lies elsewhere. Not entered; removed as the link it is.
  {
    Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid() && ReachedThroughLink(h.get(), path)) {
      h.Close();
      if (::RemoveDirectoryW(path.c_str()) || ::DeleteFileW(path.c_str())) return 0;
      return ::GetLastError();
    }
  }
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = path + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return err;
  } else {
    DWORD first_err = 0;
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const DWORD err = RemoveEntry(path + L"\\" + found.cFileName, found.dwFileAttributes);
      if (err != 0 && first_err == 0) first_err = err;
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    if (first_err != 0) return first_err;
  }
  if (::RemoveDirectoryW(path.c_str())) return 0;
  return ::GetLastError();
}

}  // namespace

Status RemoveAll(const std::string& path) {
  const std::wstring wpath = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return PathError("remove", path, err);
  }
  if (DWORD err = RemoveEntry(wpath, attrs); err != 0) return PathError("remove", path, err);
  return {};
}

}  // namespace talvoro::platform
