// The platform interface on Windows: wide-character system calls, UTF-8 at
// the interface.
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/platform.h"
#include "internal/platform/process_run.h"
#include "internal/platform/service.h"
#include "internal/platform/trusted_path.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

using win::Handle;
using win::Narrow;
using win::Reason;
using win::Widen;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "C:/...", or a UNC path "\\server\share...".
bool IsAbsolute(std::wstring_view p) {
  if (p.size() >= 3 && p[1] == L':' && IsSeparator(p[2]) &&
      ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
    return true;
  }
  return p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]);
}

bool EndsWithIgnoringCase(std::wstring_view s, std::wstring_view end) {
  return s.size() >= end.size() && win::SameName(s.substr(s.size() - end.size()), end);
}

// Writes until data is gone; returns 0 or the error of the failed write.
DWORD WriteFully(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return ::GetLastError();
    data.remove_prefix(n);
  }
  return 0;
}

}  // namespace

std::string_view OSName() { return "windows"; }

std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

int UsableCPUs() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
    const int n = std::popcount(static_cast<std::uint64_t>(process_mask));
    if (n > 0) return n;
  }
  const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? static_cast<int>(all) : 1;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero is also the length of a variable set to the empty text.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

namespace {

bool IsBatchFile(std::wstring_view name) {
  return EndsWithIgnoringCase(name, L".bat") || EndsWithIgnoringCase(name, L".cmd");
}

// LookPath's search; with skip_batch, batch files are passed over. As a
// service, programs that others could have planted or could change are
// passed over too (into skipped, when given).
std::optional<std::string> Search(std::string_view name, bool skip_batch,
                                  std::vector<SkippedProgram>* skipped = nullptr) {
  if (name.empty()) return std::nullopt;
  if (auto pinned = detail::PinnedProgram(name)) {
    const DWORD attrs = ::GetFileAttributesW(Widen(*pinned).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return pinned;
    return std::nullopt;
  }
  const bool service = RunningAsService();
  // A name with a separator or a drive is a path, not something to search for.
  if (name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  const std::wstring wname = Widen(name);

  std::vector<std::wstring> exts;
  {
    const std::wstring pathext = Widen(GetEnv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"));
    size_t start = 0;
    while (start <= pathext.size()) {
      size_t end = pathext.find(L';', start);
      if (end == std::wstring::npos) end = pathext.size();
      std::wstring ext = pathext.substr(start, end - start);
      start = end + 1;
      if (ext.empty()) continue;
      if (ext[0] != L'.') ext.insert(ext.begin(), L'.');
      // Lower case, as the file names of programs mostly are: the name
      // returned is the one a listing shows.
      for (wchar_t& c : ext) c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
      exts.push_back(std::move(ext));
    }
  }
  // "docker.exe" as it stands, then "docker" with each extension.
  std::vector<std::wstring> names;
  for (const auto& ext : exts) {
    if (EndsWithIgnoringCase(wname, ext)) {
      names.push_back(wname);
      break;
    }
  }
  for (const auto& ext : exts) names.push_back(wname + ext);

  const std::wstring path = Widen(GetEnv("PATH").value_or(""));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // An entry may be quoted ("C:\Program Files\x;y").
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (!IsAbsolute(dir)) continue;
    if (!IsSeparator(dir.back())) dir += L'\\';
    for (const auto& n : names) {
      if (skip_batch && IsBatchFile(n)) continue;
      const std::wstring candidate = dir + n;
      const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (service) {
          if (auto st = CheckTrustedProgram(Narrow(candidate)); !st) {
            if (skipped != nullptr) skipped->push_back({Narrow(candidate), st.error().message()});
            continue;
          }
        }
        return Narrow(candidate);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) { return Search(name, false); }

std::optional<std::string> LookPathProgram(std::string_view name) { return Search(name, true); }

std::vector<SkippedProgram> SkippedPrograms(std::string_view name) {
  std::vector<SkippedProgram> skipped;
  (void)Search(name, false, &skipped);
  return skipped;
}

Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](DWORD err) { return Fail("open " + path + ": " + Reason(err)); };
  Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(::GetLastError());
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && size.QuadPart < (int64_t{1} << 31)) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return fail(err);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  // The system handle under the descriptor: written directly, so that the
  // C runtime's text mode cannot add a carriage return.
  const intptr_t os = ::_get_osfhandle(fd);
  HANDLE h = reinterpret_cast<HANDLE>(os);
  if (os == -1 || h == nullptr) return Fail("write: " + Reason(ERROR_INVALID_HANDLE));
  if (DWORD err = WriteFully(h, data); err != 0) return Fail("write: " + Reason(err));
  return {};
}

namespace {

// The file that writing to path writes: the final target of the links that
// start there when something exists at path, path itself otherwise.
std::wstring FollowLinks(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return path;
  std::wstring final_path = win::FinalPath(h.get());
  return final_path.empty() ? path : final_path;
}

// The security descriptor of a new file that holds a secret: full control
// for the process's user, SYSTEM and the Administrators, nobody else, and
// nothing inherited from the directory.
class PrivateFileSecurity {
 public:
  Status Build() {
    HANDLE token_raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_raw)) {
      return Fail("token: " + Reason(::GetLastError()));
    }
    Handle token(token_raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 ||
        !::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
      return Fail("token: " + Reason(::GetLastError()));
    }
    PSID user_sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                    &system_) ||
        !::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                    DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins_)) {
      return Fail("sid: " + Reason(::GetLastError()));
    }
    EXPLICIT_ACCESSW access[3] = {};
    PSID sids[3] = {user_sid, system_, admins_};
    for (int i = 0; i < 3; ++i) {
      access[i].grfAccessPermissions = FILE_ALL_ACCESS;
      access[i].grfAccessMode = SET_ACCESS;
      access[i].grfInheritance = NO_INHERITANCE;
      access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      access[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
      access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    if (DWORD err = ::SetEntriesInAclW(3, access, nullptr, &acl_); err != ERROR_SUCCESS) {
      return Fail("acl: " + Reason(err));
    }
    if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE) ||
        !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return Fail("acl: " + Reason(::GetLastError()));
    }
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = &sd_;
    attrs_.bInheritHandle = FALSE;
    return {};
  }
  ~PrivateFileSecurity() {
    if (acl_ != nullptr) ::LocalFree(acl_);
    if (system_ != nullptr) ::FreeSid(system_);
    if (admins_ != nullptr) ::FreeSid(admins_);
  }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  std::vector<unsigned char> user_;
  PSID system_ = nullptr;
  PSID admins_ = nullptr;
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attrs_{};
};

// The access list of an existing file, to be given to its replacement.
class FileAcl {
 public:
  // Reads it from the file at path; false when there is none to read.
  DWORD Read(const std::wstring& path) {
    return ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &dacl_, nullptr, &sd_);
  }
  // Puts it on the file h: protected as it was, or inheriting again from
  // the same directory.
  DWORD ApplyTo(HANDLE h) const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd_, &control, &revision);
    const SECURITY_INFORMATION info =
        DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return ::SetSecurityInfo(h, SE_FILE_OBJECT, info, nullptr, nullptr, dacl_, nullptr);
  }
  ~FileAcl() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }

 private:
  PACL dacl_ = nullptr;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

std::atomic<unsigned> g_temp_counter{0};

}  // namespace

Status WriteFileAtomic(const std::string& link_path, std::string_view data, unsigned) {
  auto fail = [&](std::string_view op, DWORD err) {
    return Fail(std::string(op) + " " + link_path + ": " + Reason(err));
  };
  const std::wstring target = FollowLinks(Widen(link_path));

  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
  if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail("open", ERROR_ACCESS_DENIED);

  std::optional<FileAcl> old_acl;
  PrivateFileSecurity private_security;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (exists) {
    old_acl.emplace();
    if (DWORD err = old_acl->Read(target); err != ERROR_SUCCESS) return fail("open", err);
  } else {
    if (auto built = private_security.Build(); !built) {
      return Fail("open " + link_path + ": " + built.error().message());
    }
    security = private_security.attributes();
  }

  // A name no other writer uses: the process, a counter and the clock.
  Handle tmp;
  std::wstring tmp_path;
  for (int attempt = 0; attempt < 100 && !tmp.valid(); ++attempt) {
    wchar_t suffix[64];
    swprintf(suffix, 64, L".tmp-%lx-%x-%llx", ::GetCurrentProcessId(), g_temp_counter.fetch_add(1),
             static_cast<unsigned long long>(::GetTickCount64()));
    tmp_path = target + suffix;
    tmp.Reset(::CreateFileW(tmp_path.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0,
                            security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!tmp.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return fail("open", ::GetLastError());
  }
  if (!tmp.valid()) return fail("open", ERROR_FILE_EXISTS);

  // From here on the temporary file is removed on every failure.
  struct Remover {
    const std::wstring& p;
    bool armed = true;
    ~Remover() {
      if (armed) ::DeleteFileW(p.c_str());
    }
  } remover{tmp_path};

  if (old_acl) {
    if (DWORD err = old_acl->ApplyTo(tmp.get()); err != ERROR_SUCCESS) return fail("chmod", err);
  }
  if (DWORD err = WriteFully(tmp.get(), data); err != 0) return fail("write", err);
  if (!::FlushFileBuffers(tmp.get())) return fail("sync", ::GetLastError());
  if (!tmp.Close()) return fail("close", ::GetLastError());
  // The rename is written through to disk before the call returns.
  if (!::MoveFileExW(tmp_path.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", ::GetLastError());
  }
  remover.armed = false;
  return {};
}

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) return std::nullopt;
  return local;
}

std::optional<std::tm> UTCTime(std::time_t t) {
  std::tm utc{};
  if (::gmtime_s(&utc, &t) != 0) return std::nullopt;
  return utc;
}

}  // namespace talvoro::platform
