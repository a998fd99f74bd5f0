// On Windows the dial trusts the roots of the Windows certificate store,
// minus what its "Disallowed" store holds. The tests put their own root
// there (the current user's "Root" store, which the "ROOT" view the dial
// reads includes, and its "Disallowed" store) and take it out again.
#include <windows.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpc/one_shot.h"
#include "internal/ws/websocket.h"
#include "tests/support/websocket_test_fixture.h"

namespace talvoro::ws {
namespace {

using ::testing::HasSubstr;
using talvoro::testing::HandshakeMode;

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

// A certificate in one of the current user's stores ("Root", "Disallowed")
// for the object's life.
// (Windows itself asks the user before it adds a root there; Wine does
// not.) It is added through the system store, and deleted through the
// registry store behind it, since Wine deletes nothing through the system
// store's view. No context of the added certificate is kept: it would keep
// the store open, and Wine writes a store to the registry when it closes.
class StoredRoot {
 public:
  explicit StoredRoot(std::vector<unsigned char> der, const wchar_t* store_name = L"Root")
      : der_(std::move(der)), store_name_(store_name) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, store_name_);
    if (store == nullptr) {
      error_ = ::GetLastError();
      return;
    }
    ok_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(),
                                             static_cast<DWORD>(der_.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
    if (!ok_) error_ = ::GetLastError();
    ::CertCloseStore(store, 0);
  }
  ~StoredRoot() {
    if (!ok_) return;
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, store_name_);
    if (store == nullptr) return;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
      if (cert->cbCertEncoded == der_.size() &&
          std::equal(der_.begin(), der_.end(), cert->pbCertEncoded)) {
        // Frees the context it is given, which ends the enumeration.
        ::CertDeleteCertificateFromStore(cert);
        break;
      }
    }
    ::CertCloseStore(store, 0);
  }
  StoredRoot(const StoredRoot&) = delete;
  StoredRoot& operator=(const StoredRoot&) = delete;

  bool ok() const { return ok_; }
  std::string error() const { return "cannot add the root: error " + std::to_string(error_); }

 private:
  std::vector<unsigned char> der_;
  const wchar_t* store_name_;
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
// The HTTP requests through libcurl (registration, the chat backend) trust
// the same store.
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

    const std::size_t index = stored_server->ConnectionCount();  // the refused one's counts
    auto conn = Dial(stored_server->URL(), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto peer = stored_server->WaitForPeer(index, kWait);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE((*conn)->WriteText("over tls").has_value());
    ASSERT_TRUE(peer->WaitForMessages(1, kWait));
    EXPECT_EQ(peer->Messages()[0].data, "over tls");

    auto other = Dial(other_server->URL(), 10s);
    ASSERT_FALSE(other.has_value());
    EXPECT_THAT(other.error().message(), HasSubstr("certificate verify failed"));

    // Any HTTP answer shows the TLS handshake went through.
    stored_server->SetHandshake(HandshakeMode::kReject, 403);
    httpc::Request request;
    request.url = stored_server->HTTPBase() + "/ws/nodes";
    request.timeout = 10s;
    auto https = httpc::Do(request);
    ASSERT_TRUE(https.has_value()) << https.error().message();
    EXPECT_EQ(https->status, 403);
  }
  httpc::Request request;
  request.url = stored_server->HTTPBase() + "/ws/nodes";
  request.timeout = 10s;
  auto https_after = httpc::Do(request);
  ASSERT_FALSE(https_after.has_value());
  EXPECT_THAT(https_after.error().message(), HasSubstr("certificate"));
  auto after = Dial(stored_server->URL(), 10s);
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message(), HasSubstr("certificate verify failed"));
}

// A root the administrator has also put into the Disallowed store is not
// trusted, by the dial nor by the HTTP requests; out of Disallowed again,
// the same root is trusted (the control).
TEST_F(WindowsTrustStoreTest, ARootInTheDisallowedStoreIsRefused) {
  SetEnv("SSL_CERT_FILE", std::nullopt);
  SetEnv("SSL_CERT_DIR", std::nullopt);
  std::string pem;
  auto server = StartServer(pem);
  ASSERT_NE(server, nullptr);
  const std::vector<unsigned char> der = DER(pem);
  ASSERT_FALSE(der.empty());
  StoredRoot root(der);
  ASSERT_TRUE(root.ok()) << root.error();
  httpc::Request request;
  request.url = server->HTTPBase() + "/ws/nodes";
  request.timeout = 10s;
  {
    StoredRoot distrusted(der, L"Disallowed");
    ASSERT_TRUE(distrusted.ok()) << distrusted.error();
    auto conn = Dial(server->URL(), 10s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message(), HasSubstr("certificate verify failed"));
    auto https = httpc::Do(request);
    ASSERT_FALSE(https.has_value()) << https->status;
    EXPECT_THAT(https.error().message(), HasSubstr("certificate"));
  }
  server->SetHandshake(HandshakeMode::kReject, 403);
  auto https = httpc::Do(request);
  ASSERT_TRUE(https.has_value()) << https.error().message();
  EXPECT_EQ(https->status, 403);
}

}  // namespace
}  // namespace talvoro::ws
