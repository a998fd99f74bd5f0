// On Windows the dial trusts the roots of the Windows certificate store.
// The test puts its own root there (the current user's "Root" store, which
// the "ROOT" view the dial reads includes) and takes it out again.
#include <windows.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ws/websocket.h"
#include "internal/ws/websocket_test_fixture.h"

namespace talvoro::ws {
namespace {

using ::testing::HasSubstr;

// The DER form of a PEM certificate; empty when it cannot be read.
std::vector<unsigned char> DER(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {};
  const int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

// A certificate in the current user's Root store for the object's life.
// Through the registry store itself: Wine does not delete from the system
// store's collection view.
class StoredRoot {
 public:
  explicit StoredRoot(const std::vector<unsigned char>& der) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ == nullptr) {
      error_ = ::GetLastError();
      return;
    }
    ok_ = ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added_) != 0;
    if (!ok_) error_ = ::GetLastError();
  }
  ~StoredRoot() {
    // CertDeleteCertificateFromStore frees the context it is given.
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  StoredRoot(const StoredRoot&) = delete;
  StoredRoot& operator=(const StoredRoot&) = delete;

  bool ok() const { return ok_; }
  std::string error() const { return "cannot add the root: error " + std::to_string(error_); }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
  bool ok_ = false;
  DWORD error_ = 0;
};

class WindowsTrustStoreTest : public WebSocketTest {
 protected:
  // A wss double with a new certificate for 127.0.0.1, whose PEM goes to
  // pem.
  std::unique_ptr<ApiServerDouble> StartServer(std::string& pem) {
    auto cert = TestCertificate::Generate({"localhost"}, {"127.0.0.1"});
    if (!cert) {
      ADD_FAILURE() << cert.error().message();
      return nullptr;
    }
    pem = cert->cert_pem;
    ApiServerDouble::Options options;
    options.tls = true;
    options.certificate = *cert;
    auto server = ApiServerDouble::Start(options);
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return nullptr;
    }
    return std::move(*server);
  }
};

// A root the store holds is trusted, one it does not hold is refused, and
// the same root is refused again once it is taken out: what decides is the
// store, as the dial reads it at each connection, not OpenSSL's own files.
TEST_F(WindowsTrustStoreTest, RootsOfTheWindowsStoreAreTrustedAndNoOthers) {
  SetEnv("SSL_CERT_FILE", std::nullopt);
  SetEnv("SSL_CERT_DIR", std::nullopt);
  std::string stored_pem;
  std::string other_pem;
  auto stored_server = StartServer(stored_pem);
  auto other_server = StartServer(other_pem);
  ASSERT_NE(stored_server, nullptr);
  ASSERT_NE(other_server, nullptr);
  const std::vector<unsigned char> der = DER(stored_pem);
  ASSERT_FALSE(der.empty());

  auto before = Dial(stored_server->URL(), 10s);
  ASSERT_FALSE(before.has_value());
  EXPECT_THAT(before.error().message(), HasSubstr("certificate verify failed"));
  {
    StoredRoot root(der);
    ASSERT_TRUE(root.ok()) << root.error();

    auto conn = Dial(stored_server->URL(), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto peer = stored_server->WaitForPeer(0, kWait);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE((*conn)->WriteText("over tls").has_value());
    ASSERT_TRUE(peer->WaitForMessages(1, kWait));
    EXPECT_EQ(peer->Messages()[0].data, "over tls");

    auto other = Dial(other_server->URL(), 10s);
    ASSERT_FALSE(other.has_value());
    EXPECT_THAT(other.error().message(), HasSubstr("certificate verify failed"));
  }
  auto after = Dial(stored_server->URL(), 10s);
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message(), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace talvoro::ws
