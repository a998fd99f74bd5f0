// How a listening TCP socket claims its address, which the systems' socket
// options give in different ways. listen-posix.cc and listen-win32.cc
// implement it.
#pragma once

#include <cstdint>

namespace talvoro::platform {

// Set on a listening socket (its native handle) between its opening and its
// bind, so that a restarted program binds its port again at once while
// connections of its earlier run linger, and a port another socket listens
// on stays refused ("address in use"). On POSIX systems that is
// SO_REUSEADDR. On Windows SO_REUSEADDR would let the socket share a port
// another program listens on, and lingering connections never hold a bind
// there: the socket takes SO_EXCLUSIVEADDRUSE instead, so that no other
// socket can take the port from it either. Returns whether the option was
// set; the bind reports what matters.
bool ClaimListenAddress(std::uintptr_t native_socket);

}  // namespace talvoro::platform
