// The real security descriptors (GetNamedSecurityInfoW) for win_acl.h's
// decision, and the accounts that count as administrators on this machine.
#include <windows.h>
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "internal/platform/trusted_path.h"
#include "internal/platform/win_acl.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

// The SID's string form, such as "S-1-5-32-544", is what the rest of the file compares and stores.
// The system allocates text with LocalAlloc, so it is copied before it is freed.
std::optional<std::string> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  return out;
}

// The account this process runs as.
std::optional<std::string> OwnAccount() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  win::Handle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call above only asks for the size. The buffer has to hold more than a TOKEN_USER, because
  // the SID that its User.Sid points to lies behind the structure in the same memory; buf must
  // therefore live until SidText has read it.
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return std::nullopt;
  }
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// The direct members of the local Administrators group (its name is the
// system's language's, so it is found by its SID). Empty when they cannot
// be listed.
std::set<std::string> AdministratorsMembers() {
  std::set<std::string> out;
  PSID admins = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-32-544", &admins)) return out;
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  const bool named =
      ::LookupAccountSidW(nullptr, admins, name, &name_size, domain, &domain_size, &use) != 0;
  ::LocalFree(admins);
  if (!named) return out;
  LOCALGROUP_MEMBERS_INFO_0* members = nullptr;
  DWORD read = 0, total = 0;
  // Level 0 returns bare SIDs, which need no name lookup, and MAX_PREFERRED_LENGTH lets the call
  // allocate room for the whole list. That buffer belongs to NetApiBufferFree, not LocalFree.
  if (::NetLocalGroupGetMembers(nullptr, name, 0, reinterpret_cast<BYTE**>(&members),
                                MAX_PREFERRED_LENGTH, &read, &total, nullptr) == NERR_Success &&
      members != nullptr) {
    for (DWORD i = 0; i < read; ++i) {
      if (auto sid = SidText(members[i].lgrmi0_sid)) out.insert(*sid);
    }
  }
  if (members != nullptr) ::NetApiBufferFree(members);
  return out;
}

// "DOMAIN\name (SID)", or the SID alone when it names no account here.
std::string AccountName(const std::string& sid_text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win::Widen(sid_text).c_str(), &sid)) return sid_text;
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  const bool named =
      ::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) != 0;
  ::LocalFree(sid);
  if (!named) return sid_text;
  // Some accounts have no domain: S-1-1-0 gives "Everyone (S-1-1-0)" on an English system, while
  // S-1-5-32-544 gives "BUILTIN\Administrators (S-1-5-32-544)".
  const std::string account = domain_size > 0 && domain[0] != L'\0'
                                  ? win::Narrow(domain) + "\\" + win::Narrow(name)
                                  : win::Narrow(name);
  return account + " (" + sid_text + ")";
}

// Reads the owner and access list of one file or folder and has FindUntrustedAccess judge them by
// use and trusted. A descriptor that cannot be read or judged fails the check just as an unwanted
// account does.
Status CheckOne(const std::filesystem::path& path, TrustedFor use,
                const std::function<bool(std::string_view)>& trusted) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &sd);
  const std::string shown = win::Narrow(path.wstring());
  if (err != ERROR_SUCCESS) return Fail(shown + ": " + win::Reason(err));
  // A view into sd, not a copy, so sd may be freed only after FindUntrustedAccess has returned.
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(sd),
                                            ::GetSecurityDescriptorLength(sd));
  const auto found = FindUntrustedAccess(bytes, use, trusted);
  ::LocalFree(sd);
  if (!found) return Fail(shown + ": " + found.error().message());
  // Two layers: found itself fails when the descriptor could not be judged, and holds an empty
  // value when no account was objected to.
  if (!*found) return {};
  const std::string who = AccountName((*found)->sid);
  if ((*found)->kind == UntrustedAccess::Kind::kOwns) {
    return Fail(shown + " is owned by " + who + ", who is not an administrator");
  }
  return Fail(shown + " can be changed by " + who + ", who is not an administrator");
}

// Who counts as an administrator here.
std::function<bool(std::string_view)> Administrators() {
  const std::optional<std::string> own = OwnAccount();
  const std::set<std::string> members = AdministratorsMembers();
  // Captured by value, as the function outlives the locals here. An account or member list that
  // could not be read just matches nothing, which makes the check stricter.
  return [own, members](std::string_view sid) {
    return IsBuiltinAdministratorSID(sid) || (own && sid == *own) ||
           members.count(std::string(sid)) > 0;
  };
}

}  // namespace

Status CheckTrustedProgram(const std::string& path) {
  const std::filesystem::path p(win::Widen(path));
  const auto trusted = Administrators();
  if (auto st = CheckOne(p, TrustedFor::kContent, trusted); !st) return st;
  // The folder is held to kContent as well, not to kHolding as in CheckAdministratorsOnly: Windows
  // looks for a program's DLLs in its own folder, so a file added there can matter as much as the
  // program.
  return CheckOne(p.parent_path(), TrustedFor::kContent, trusted);
}

Status CheckAdministratorsOnly(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(win::Widen(path), ec);
  if (ec) return Fail(path + ": " + ec.message());
  // Resolves "." and ".." in the text, so that each parent_path step below really goes up one
  // folder: C:\a\..\b becomes C:\b.
  p = p.lexically_normal();
  // The nearest part of the path that exists.
  while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) {
    // If only C:\data exists, C:\data\new\x goes to C:\data\new and then to C:\data, which is the
    // part checked. A root is its own parent, which ends the climb.
    p = p.parent_path();
  }
  const auto trusted = Administrators();
  if (auto st = CheckOne(p, TrustedFor::kContent, trusted); !st) return st;
  // The folder that holds it: whoever may remove or rename what it holds may
  // put something else in its place.
  if (p.has_parent_path() && p.parent_path() != p) {
    return CheckOne(p.parent_path(), TrustedFor::kHolding, trusted);
  }
  return {};
}

}  // namespace talvoro::platform
