// Windows keeps its trusted roots in the certificate store, not in files:
// each is copied into the context's X509_STORE. (Roots that Windows would
// fetch on demand through its automatic root update are only there once
// Windows has fetched them.) What the administrator has put into the
// "Disallowed" store is distrusted as Windows distrusts it: such a root is
// not copied, and a chain with such a certificate anywhere in it fails.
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

// The "Disallowed" store (the current user's view, which includes the
// machine's); nullptr when it cannot be opened, which distrusts nothing, as
// on a system that has none.
HCERTSTORE OpenDisallowed() { return ::CertOpenSystemStoreW(0, L"Disallowed"); }

// Whether cert is in the store opened by OpenDisallowed.
bool InDisallowed(HCERTSTORE disallowed, PCCERT_CONTEXT cert) {
  if (disallowed == nullptr) return false;
  PCCERT_CONTEXT match = ::CertFindCertificateInStore(disallowed, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, cert, nullptr);
  if (match == nullptr) return false;
  ::CertFreeCertificateContext(match);
  return true;
}

// Whether the certificate, in DER, is in the "Disallowed" store.
bool Disallowed(const unsigned char* der, DWORD size) {
  HCERTSTORE disallowed = OpenDisallowed();
  if (disallowed == nullptr) return false;
  bool found = false;
  if (PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der, size)) {
    found = InDisallowed(disallowed, cert);
    ::CertFreeCertificateContext(cert);
  }
  ::CertCloseStore(disallowed, 0);
  return found;
}

// Called by OpenSSL for every certificate of a chain it has checked: one
// in the Disallowed store fails the chain.
int RefuseDisallowed(int ok, X509_STORE_CTX* store_ctx) {
  if (ok != 1) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store_ctx);
  if (cert == nullptr) return ok;
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return ok;
  const bool refused = Disallowed(der, static_cast<DWORD>(size));
  OPENSSL_free(der);
  if (!refused) return ok;
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
  return 0;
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
  X509_STORE_set_verify_cb(store, RefuseDisallowed);
  // Opened once for all the roots (there are hundreds), not once a root.
  HCERTSTORE disallowed = OpenDisallowed();
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if (InDisallowed(disallowed, cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    // A root OpenSSL cannot read is one it could never use; one that is
    // in the store twice is added once.
    if (x509 != nullptr) {
      (void)X509_STORE_add_cert(store, x509);
      X509_free(x509);
    }
  }
  if (disallowed != nullptr) ::CertCloseStore(disallowed, 0);
  ::CertCloseStore(roots, 0);
  ERR_clear_error();
  return true;
}

bool CurlNeedsSystemStoreOption() { return true; }

}  // namespace talvoro::platform
