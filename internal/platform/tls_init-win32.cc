#include "internal/platform/tls_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace talvoro::platform {

bool InitTLSLibrary() {
  // OpenSSL reads its configuration at most once per process: asking for
  // none first settles it, and the loading that later calls (SSL_CTX_new,
  // libcurl's own initialisation) would do by default never happens. The
  // OPENSSL_CONF variable is not consulted either.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1 &&
         OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace talvoro::platform
