// The TLS library's process-wide set-up. tls_init-posix.cc and
// tls_init-win32.cc implement it.
#pragma once

namespace talvoro::platform {

// Initialises OpenSSL for the process. Whatever calls into OpenSSL first
// decides how it is set up, so this runs before any other use of it (the
// HTTP client's global set-up and every TLS context call it first).
//
// Windows: no configuration file is read. The OpenSSL built for Windows
// looks for one under "\nonexistent\" on the current drive, a folder any
// local user may create, and such a file could lower every TLS setting
// (down to suites without a certificate). POSIX: OpenSSL's own default,
// the system's configuration, which only root may change.
//
// Safe to call more than once and from several threads. False when OpenSSL
// cannot be initialised.
bool InitTLSLibrary();

}  // namespace talvoro::platform
