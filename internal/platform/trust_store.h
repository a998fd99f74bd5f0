// The certificate authorities a TLS client trusts by default, put into an
// OpenSSL context. trust_store-posix.cc and trust_store-win32.cc implement
// it.
#pragma once

#include <openssl/ssl.h>

namespace talvoro::platform {

// Makes ctx trust the system's roots. POSIX: OpenSSL's default locations
// (the system's bundle; SSL_CERT_FILE and SSL_CERT_DIR honoured). Windows:
// the roots of the Windows certificate store ("ROOT", the current user's
// view, which includes the machine's), plus SSL_CERT_FILE and SSL_CERT_DIR
// when set, minus what the "Disallowed" store holds (a chain with such a
// certificate fails); never the OpenSSL build's own directory, which on
// Windows is a path any local user may create. False when the system's
// store cannot be read (OpenSSL's error queue may say why).
bool UseSystemTrustStore(SSL_CTX* ctx);

// Whether libcurl must be handed the system's store (UseSystemTrustStore on
// each of its contexts). Windows: yes, since the libcurl built for it has
// no bundle or directory of its own. POSIX: no, its OpenSSL defaults are
// the system's roots already.
bool CurlNeedsSystemStoreOption();

}  // namespace talvoro::platform
