// Systems without systemd (Windows): there is no manager to notify.
#include "internal/platform/notify.h"

namespace talvoro::platform {

void Notify(const std::string&) {}

std::chrono::microseconds WatchdogInterval() { return std::chrono::microseconds(0); }

}  // namespace talvoro::platform
