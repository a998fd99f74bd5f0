// Windows keeps its trusted roots in the certificate store, not in files:
// each is copied into the context's X509_STORE. (Roots that Windows would
// fetch on demand through its automatic root update are only there once
// Windows has fetched them.)
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "internal/platform/trust_store.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {

namespace {

// The variable's value in UTF-8 (OpenSSL opens files by UTF-8 names on
// Windows); empty when unset.
std::string EnvUTF8(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr ? win::Narrow(value) : std::string();
}

}  // namespace

bool UseSystemTrustStore(SSL_CTX* ctx) {
  // As OpenSSL's default paths treat them on POSIX: a file or directory
  // that cannot be read adds nothing and is no error.
  if (const std::string file = EnvUTF8(L"SSL_CERT_FILE"); !file.empty()) {
    (void)SSL_CTX_load_verify_file(ctx, file.c_str());
  }
  if (const std::string dir = EnvUTF8(L"SSL_CERT_DIR"); !dir.empty()) {
    (void)SSL_CTX_load_verify_dir(ctx, dir.c_str());
  }
  ERR_clear_error();

  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    // A root OpenSSL cannot read is one it could never use; one that is
    // in the store twice is added once.
    if (x509 != nullptr) {
      (void)X509_STORE_add_cert(store, x509);
      X509_free(x509);
    }
  }
  ::CertCloseStore(roots, 0);
  ERR_clear_error();
  return true;
}

bool CurlNeedsSystemStoreOption() { return true; }

}  // namespace talvoro::platform
