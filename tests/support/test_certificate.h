// A throw-away self-signed certificate for the TLS tests of the WebSocket
// and HTTP clients and their doubles.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::testing {

// A throw-away self-signed certificate (EC P-256, SHA-256) for TLS tests. It
// is its own issuer, so pointing SSL_CERT_FILE at cert_pem makes clients
// that use the platform's default verify paths trust it.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;

  // Valid for the given DNS names and IP addresses (subjectAltName), from an
  // hour ago for a day.
  static Result<TestCertificate> Generate(const std::vector<std::string>& dns_names,
                                          const std::vector<std::string>& ip_addresses = {
                                              "127.0.0.1"});
  // Writes cert_pem to path (for SSL_CERT_FILE).
  Status WriteCertFile(const std::string& path) const;
};

}  // namespace talvoro::testing
