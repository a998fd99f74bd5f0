/*
 * Fills the context from OpenSSL's default locations and spares curl any option.
 */
#include "internal/platform/trust_store.h"

namespace talvoro::platform {

bool UseSystemTrustStore(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

bool CurlNeedsSystemStoreOption() { return false; }

}  // namespace talvoro::platform
