/*
 * Sets SO_EXCLUSIVEADDRUSE with one setsockopt call; the caller keeps the socket and must have
 * started Winsock.
 */
#include <winsock2.h>

#include "internal/platform/listen.h"

namespace talvoro::platform {

bool ClaimListenAddress(std::uintptr_t native_socket) {
  const BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

}  // namespace talvoro::platform
