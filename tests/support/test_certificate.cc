/*
 * Builds a self-signed EC certificate in memory with OpenSSL and returns it as PEM text together
 * with its private key. Generate fills in key, serial, dates, names and extensions first and signs
 * last, because the signature covers all of them; the PEM text is made from the signed result. A
 * checked step that fails ends the call with an error naming that step. WriteCertFile saves the
 * certificate alone, so the key stays in the struct.
 */
#include "tests/support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace talvoro::testing {
namespace {

std::string OpenSSLError(std::string_view what) {
  return "test certificate: " + std::string(what) + " failed";
}

}  // namespace

Result<TestCertificate> TestCertificate::Generate(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) {
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };

  // Held by unique_ptr, like the certificate below, so that each early return frees them.
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSSLError("key generation"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return Fail(OpenSSLError("X509_new"));

  std::uint32_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return Fail(OpenSSLError("RAND_bytes"));
  }
  // X.509 counts versions from zero: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  // The mask clears the top bit, so the serial is never negative, even where long has 32 bits:
  // 0xFFFFFFFF becomes 2147483647.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7FFFFFFF));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // A name of its own (the serial in it): OpenSSL finds a trusted
  // certificate by its subject name, and two self-signed certificates of one
  // name in one store (a test's file and another test's root in the shared
  // Windows store of a Wine prefix) can hide each other.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string common_name = "talvoro test server " + std::to_string(serial & 0x7FFFFFFF);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate. "hash" derives the key identifier from its public
  // key, so X509_set_pubkey has to come earlier.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, san},
  };
  for (const auto& [nid, value] : extensions) {
    if (value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return Fail(OpenSSLError("extension " + value));
    // X509_add_ext stores a copy, so ext is freed here whether or not it succeeded.
    const int ok = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) return Fail(OpenSSLError("X509_add_ext"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(OpenSSLError("X509_sign"));

  // The BIO owns the bytes data points to; they are copied into the string before it is freed.
  auto to_pem = [](auto write) -> std::optional<std::string> {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return std::nullopt;
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  auto cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  auto key_pem = to_pem([&](BIO* b) {
    // No cipher and no passphrase: the key is written unencrypted.
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!cert_pem || !key_pem) return Fail(OpenSSLError("PEM encoding"));
  return TestCertificate{std::move(*cert_pem), std::move(*key_pem)};
}

Status TestCertificate::WriteCertFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << cert_pem;
  // Closed before the check, so that a failure to flush the last bytes is noticed too.
  out.close();
  if (!out) return Fail("test certificate: cannot write " + path);
  return {};
}

}  // namespace talvoro::testing
