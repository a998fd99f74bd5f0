/*
 * Sets SO_REUSEADDR with one setsockopt call; the descriptor stays the caller's, open even on
 * failure.
 */
#include <sys/socket.h>

#include "internal/platform/listen.h"

namespace talvoro::platform {

bool ClaimListenAddress(std::uintptr_t native_socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on,
                      sizeof on) == 0;
}

}  // namespace talvoro::platform
