// Whether a service may trust a file or folder: on Windows the node's
// service runs as LocalSystem, so a configuration, a work directory or a
// program that another local user can change would let that user steer
// it. trusted_path-posix.cc and trusted_path-win32.cc implement it.
#pragma once

#include <string>

#include "internal/errors/error.h"

namespace talvoro::platform {

// Windows: path (or, when it does not exist yet, the nearest folder above
// it that does) must be owned by, and changeable by, administrators only,
// and in the folder that holds it only they may remove or rename entries
// (win_acl.h decides); administrators are SYSTEM, the Administrators
// group, TrustedInstaller, the members of the local Administrators group,
// and the account this process runs as. The error names the
// path and the account: "<path> can be changed by NAME (SID), who is not an
// administrator", "<path> is owned by NAME (SID), who is not an
// administrator", or "<path>: <reason>" when its security cannot be read.
// POSIX: nothing to check here (the Debian package's unit and the file
// modes of its folders are root's); always fine.
Status CheckAdministratorsOnly(const std::string& path);

// For a program that a service starts: Windows: the file and the folder
// that holds it must be owned by, and changeable by, administrators only (a
// folder that others may add files to lets them plant a program or a DLL
// beside it); the errors as CheckAdministratorsOnly's. POSIX: always fine.
Status CheckTrustedProgram(const std::string& path);

}  // namespace talvoro::platform
