/*
 * Starts OpenSSL with no options of its own; only a return of 1 counts as success.
 */
#include "internal/platform/tls_init.h"

#include <openssl/ssl.h>

namespace talvoro::platform {

bool InitTLSLibrary() { return OPENSSL_init_ssl(0, nullptr) == 1; }

}  // namespace talvoro::platform
