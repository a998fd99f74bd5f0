/*
 * Both checks accept every path at once, without looking at it.
 */
#include "internal/platform/trusted_path.h"

namespace talvoro::platform {

Status CheckAdministratorsOnly(const std::string&) { return {}; }

Status CheckTrustedProgram(const std::string&) { return {}; }

}  // namespace talvoro::platform
