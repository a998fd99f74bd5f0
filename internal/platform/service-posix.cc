// Linux: systemd runs the program as a console program; it is never a
// service of the kind service.h describes.
#include <cstdlib>

#include "internal/platform/service.h"

namespace talvoro::platform {

Result<bool> RunAsService(const std::function<void()>&) { return false; }

bool RunningAsService() { return false; }

void Exit(int status) { std::_Exit(status); }

bool WriteServiceLog(std::string_view, LogLineKind) { return false; }

}  // namespace talvoro::platform
