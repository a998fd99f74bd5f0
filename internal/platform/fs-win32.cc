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

// The path in the form that the system takes literally: "\\?\C:\..." or
// "\\?\UNC\server\share\...", so that no name in it is rewritten ("trail.",
// "con" and "aux.txt" stay themselves) and MAX_PATH does not apply. "." and
// ".." are resolved and separators unified first, as such a path may not
// hold them.
std::wstring ExtendedPath(const std::string& path) {
  std::wstring p = Widen(path);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) return p;
  const bool drive_absolute = p.size() >= 3 && p[1] == L':' && p[2] == L'\\';
  const bool unc = p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\';
  if (!drive_absolute && !unc) {
    // Relative to the current directory (of its drive): the system's join.
    // Only the job directory's own path comes here, never a name inside it.
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
      const DWORD n =
          ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
      if (n == 0) return p;
      if (n < buf.size()) {
        p.assign(buf.data(), n);
        break;
      }
      buf.resize(n + 1);
    }
  }
  const size_t root = RootLength(p);
  std::wstring out = p.substr(0, root);
  if (!out.empty() && !IsSeparator(out.back())) out += L'\\';
  const size_t out_root = out.size();
  size_t at = root;
  while (at < p.size()) {
    size_t end = p.find(L'\\', at);
    if (end == std::wstring::npos) end = p.size();
    const std::wstring_view name(p.data() + at, end - at);
    if (name == L"..") {
      size_t cut = out.size();
      if (cut > out_root) {
        --cut;  // the separator after the last name
        while (cut > out_root && out[cut - 1] != L'\\') --cut;
        out.resize(cut);
      }
    } else if (!name.empty() && name != L".") {
      out.append(name);
      out += L'\\';
    }
    at = end + 1;
  }
  if (out.size() > out_root) out.pop_back();
  if (out.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + out.substr(2);
  return L"\\\\?\\" + out;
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
  const std::wstring wpath = ExtendedPath(path);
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

// Constants of newer SDKs than MinGW's headers assume.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Marks the file open as h (with DELETE access) for deletion: POSIX
// semantics where the system has them (the name goes at once, read-only
// marks do not stop it), else the classic delete on close, after taking a
// read-only mark off through the same handle.
DWORD DeleteByHandle(HANDLE h, DWORD attrs) {
  FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return 0;
  return ::GetLastError();
}

// One entry as its directory's listing shows it.
struct Listed {
  std::wstring name;
  std::uint64_t id = 0;  // 0: the file system gives none
};

// The entries of the directory open as h, read through that handle.
DWORD ListThroughHandle(HANDLE h, std::vector<Listed>& out) {
  std::vector<std::uint64_t> storage(8192);  // 64 KiB, aligned for the records
  auto* buf = reinterpret_cast<unsigned char*>(storage.data());
  const DWORD size = static_cast<DWORD>(storage.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, cls, buf, size)) {
      const DWORD err = ::GetLastError();
      return err == ERROR_NO_MORE_FILES ? 0 : err;
    }
    cls = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        out.push_back({std::move(name), static_cast<std::uint64_t>(e->FileId.QuadPart)});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

std::uint64_t FileIndex(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// path with the trailing dots and blanks of each name dropped: Wine gives
// the final path of "trail." as "trail" (of some of the names only), so
// they do not tell a link.
std::wstring WithoutTrailingDots(const std::wstring& path) {
  std::wstring out;
  out.reserve(path.size());
  for (const wchar_t c : path) {
    if (IsSeparator(c)) {
      while (!out.empty() && (out.back() == L'.' || out.back() == L' ')) out.pop_back();
    }
    out += c;
  }
  while (!out.empty() && (out.back() == L'.' || out.back() == L' ')) out.pop_back();
  return out;
}

// Whether the file open as h lies elsewhere than at parent_final\name (the
// final paths, through every link): a Unix link under Wine, which shows as
// the file it leads to, or an entry swapped since it was listed.
bool LiesElsewhere(HANDLE h, const std::wstring& parent_final, const std::wstring& name) {
  const std::wstring final_path = win::FinalPath(h);
  if (final_path.empty() || parent_final.empty()) return false;
  std::wstring expected = parent_final;
  if (!IsSeparator(expected.back())) expected += L'\\';
  expected += name;
  return !win::SameName(WithoutTrailingDots(final_path), WithoutTrailingDots(expected));
}

struct Parent {
  DWORD volume = 0;
  std::wstring final_path;
};

// How deep RemoveEntry goes, one call (a handle, a listing) per level. An
// extended path may be 32,767 characters long, so a worker can make some
// 16,000 levels, more than a thread's stack holds calls of this size: a tree
// deeper than this (no job's own work goes near it) is left, and the
// removal says so, rather than end the node.
constexpr int kMaxRemoveDepth = 256;

// Removes the entry at path (an extended path), depth levels below the
// directory being removed. With parent given, the entry is name inside that
// directory, listed there with the id listed_id: what the path opens must be
// that entry, on that volume, or it is left alone. Nothing is ever entered
// through a link: a link is removed as the link.
DWORD RemoveEntry(const std::wstring& path, const Parent* parent, const std::wstring& name,
                  std::uint64_t listed_id, int depth) {
  if (depth > kMaxRemoveDepth) return ERROR_FILENAME_EXCED_RANGE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle h(::CreateFileW(path.c_str(),
                         DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                             FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                         kShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    // Gone since it was listed: nothing left to remove.
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : err;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
  if (parent != nullptr && (info.dwVolumeSerialNumber != parent->volume ||
                            (listed_id != 0 && FileIndex(info) != listed_id))) {
    // Not what the directory we hold lists under that name.
    return ERROR_CANT_ACCESS_FILE;
  }
  const DWORD attrs = info.dwFileAttributes;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // A file, or a link of any kind (symbolic link, junction) opened as
    // itself: the handle deletes the entry, never a target.
    if (parent == nullptr || !LiesElsewhere(h.get(), parent->final_path, name)) {
      return DeleteByHandle(h.get(), attrs);
    }
  } else if (parent == nullptr || !LiesElsewhere(h.get(), parent->final_path, name)) {
    // A directory of its own: what it holds, listed through the handle,
    // then itself.
    std::vector<Listed> entries;
    if (DWORD err = ListThroughHandle(h.get(), entries); err != 0) return err;
    const Parent self{info.dwVolumeSerialNumber, win::FinalPath(h.get())};
    DWORD first_err = 0;
    for (const auto& e : entries) {
      const DWORD err = RemoveEntry(path + L"\\" + e.name, &self, e.name, e.id, depth + 1);
      if (err != 0 && first_err == 0) first_err = err;
    }
    if (first_err != 0) return first_err;
    return DeleteByHandle(h.get(), attrs);
  }
  // A Unix link under Wine (or an entry swapped since it was listed):
  // opened, it is what it leads to, and Wine deletes that, through a
  // handle or by the name alike (DeleteFileW on a link to a file removes
  // the file). It stays, and so do the directories that hold it.
  return kLinkRefused;
}

}  // namespace

Status RemoveAll(const std::string& path) {
  const std::wstring xpath = ExtendedPath(path);
  // The job directory itself is no link either: a link standing in its
  // place is removed as the link, and its target stays. Its parent's final
  // path tells a Unix link under Wine.
  const auto [dir, name] = SplitName(xpath);
  Parent parent;
  Parent* known = nullptr;
  Handle dh(::CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (dh.valid() && ::GetFileInformationByHandle(dh.get(), &info)) {
    parent = {info.dwVolumeSerialNumber, win::FinalPath(dh.get())};
    known = &parent;
  }
  dh.Reset();
  if (DWORD err = RemoveEntry(xpath, known, name, 0, 0); err != 0) {
    return PathError("remove", path, err);
  }
  return {};
}

}  // namespace talvoro::platform
