// Who may change a file or folder on Windows, read from its security
// descriptor: whether anyone but an administrator owns it or may write to
// it. A service that runs as LocalSystem must not take its configuration,
// its work directory or the programs it starts from a place that another
// local user controls. Pure byte work on the self-relative descriptor
// Windows returns (GetNamedSecurityInfoW), so it is built and tested on
// every system; trusted_path-win32.cc feeds it the real descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::platform {

// The accounts that are administrators whatever the machine: SYSTEM
// (S-1-5-18), the Administrators group (S-1-5-32-544) and TrustedInstaller.
bool IsBuiltinAdministratorSID(std::string_view sid);

struct UntrustedAccess {
  enum class Kind { kOwns, kCanWrite };
  Kind kind;
  std::string sid;  // "S-1-5-32-545"; "S-1-1-0" (Everyone) for a missing DACL
};

// What is asked of the object.
enum class TrustedFor {
  // Its content: no one else may change it (write or append data, which
  // for a folder is adding files or folders; delete children; delete it;
  // change its DACL or owner; the generic write and all rights).
  kContent,
  // It holds the object that is trusted for its content: no one else may
  // remove or rename what it holds (delete children; delete it; change its
  // DACL or owner; the generic all right). Adding entries of one's own, as
  // every user may in C:\ProgramData, is harmless.
  kHolding,
};

// The first account that is not trusted and owns the object described by
// descriptor, or is granted by its DACL a right that the use forbids,
// counting only the entries that apply to the object itself (not
// inherit-only ones). Deny entries are not counted: the answer
// errs towards refusing. CREATOR OWNER and OWNER RIGHTS entries stand for
// the owner, who is checked as such. A descriptor without a DACL lets
// everyone in. nullopt when only trusted accounts can change the object;
// an error when the descriptor cannot be read.
Result<std::optional<UntrustedAccess>> FindUntrustedAccess(
    std::span<const std::uint8_t> descriptor, TrustedFor use,
    const std::function<bool(std::string_view sid)>& trusted);

}  // namespace talvoro::platform
