// Every TLS connection of the program refuses a server it cannot trust,
// before anything secret goes out: the control channel (wss), model discovery
// and the chat backend (https) of `start`, and `register` (https). Two
// certificates must be refused: a self-signed one that no trusted authority
// issued, and a trusted one made out for another name. A trusted certificate
// for the right name is the control: the same set-up then works.
//
// Run through the built program, with the trust store as a node has it: the
// system's, or the file SSL_CERT_FILE names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/security/registration_answer.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"
#include "tests/support/secrets.h"
#include "tests/support/weak_tls_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvoro::testing::EnvChanges;
using talvoro::testing::Outcome;
using talvoro::testing::RunProgram;
using talvoro::testing::Running;
using talvoro::testing::TempDir;
namespace td = talvoro::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Cert { kTrusted, kSelfSigned, kWrongName };

std::string Name(const ::testing::TestParamInfo<Cert>& info) {
  switch (info.param) {
    case Cert::kTrusted: return "TrustedForTheName";
    case Cert::kSelfSigned: return "SelfSigned";
    case Cert::kWrongName: return "ForAnotherName";
  }
  return "";
}

class TlsTest : public ::testing::TestWithParam<Cert> {
 protected:
  void SetUp() override {
    const bool right_name = GetParam() != Cert::kWrongName;
    auto cert = right_name ? td::TestCertificate::Generate({"localhost"}, {"127.0.0.1"})
                           : td::TestCertificate::Generate({"unrelated.invalid"}, {});
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    // The self-signed certificate meets the system's store, which knows
    // nothing of it; the others are trusted through SSL_CERT_FILE.
    std::optional<std::string> trust;
    if (GetParam() != Cert::kSelfSigned) {
      trust = (dir_.path() / "trusted.pem").string();
      ASSERT_TRUE(cert_.WriteCertFile(*trust));
    }
    env_ = {{"SSL_CERT_FILE", trust}, {"SSL_CERT_DIR", std::nullopt}};
  }

  bool Refused() const { return GetParam() != Cert::kTrusted; }

  // A configuration for `start` in the test's directory.
  std::string Config(const std::string& api, const std::string& realtime = "") const {
    return dir_.Write("node.yaml", "node:\n    name: tls\n    apiUrl: " + api +
                                       "\n    nodeId: n-1\n    nodeKey: " +
                                       std::string(td::kNodeKey) +
                                       "\n    modes: [grid, realtime]\n" + realtime);
  }

  TempDir dir_;
  td::TestCertificate cert_;
  EnvChanges env_;
};

TEST_P(TlsTest, Register) {
  auto server = td::HttpDouble::StartTLS(td::RegistrationAnswer, cert_.cert_pem, cert_.key_pem);
  ASSERT_TRUE(server) << server.error().message();
  const std::string path = (dir_.path() / "registered.yaml").string();

  const Outcome o = RunProgram({"register", "--api", (*server)->URL(), "--email", "o@example.net",
                                "--password", std::string(td::kOwnerPassword), "--config", path},
                               std::nullopt, env_);
  if (!Refused()) {
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ((*server)->Requests().size(), 2u);
    EXPECT_TRUE(fs::exists(path));
    return;
  }
  EXPECT_EQ(o.exit, 1);
  EXPECT_THAT(o.err, HasSubstr("certificate"));
  // The password never left the machine; nothing was written.
  EXPECT_EQ((*server)->Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_P(TlsTest, ControlChannel) {
  td::ApiServerDouble::Options options;
  options.tls = true;
  options.certificate = cert_;
  auto server = td::ApiServerDouble::Start(options);
  ASSERT_TRUE(server) << server.error().message();
  Running node({"start", "--config", Config((*server)->HTTPBase())}, std::nullopt, env_);
  ASSERT_TRUE(node.started());

  if (!Refused()) {
    auto peer = (*server)->WaitForPeer(0, 30s);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->WaitForMessages(1, 30s));
    EXPECT_THAT(peer->Messages()[0].data, HasSubstr(std::string(td::kNodeKey)));
    return;
  }
  ASSERT_TRUE(node.WaitForOutput("agent stopped: ")) << node.Output();
  EXPECT_THAT(node.Output(), HasSubstr("certificate"));
  // No handshake request, so no greeting with the node key, ever reached it.
  EXPECT_EQ((*server)->WaitForPeer(0, 1s), nullptr);
}

TEST_P(TlsTest, ModelDiscoveryAndChatBackend) {
  auto backend = td::HttpDouble::StartTLS(
      [](const td::HttpRequest& r) {
        if (r.target.ends_with("/models")) {
          td::HttpResponse a;
          a.body = R"({"data":[{"id":"m-tls"}]})";
          return a;
        }
        return td::chat::Streamed({{{}, td::chat::Answer({"over ", "tls"})}});
      },
      cert_.cert_pem, cert_.key_pem);
  ASSERT_TRUE(backend) << backend.error().message();
  auto server = td::ApiServerDouble::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string realtime = "realtime:\n    enabled: true\n    baseUrl: " + (*backend)->URL() +
                               "/v1\n    apiKey: " + std::string(td::kRealtimeAPIKey) + "\n";
  Running node({"start", "--config", Config((*server)->HTTPBase(), realtime)}, std::nullopt, env_);
  ASSERT_TRUE(node.started());

  auto peer = (*server)->WaitForPeer(0, 30s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->WaitForMessages(1, 30s));
  const json hello = json::parse(peer->Messages()[0].data);
  EXPECT_EQ(hello["capabilities"]["loadedModels"],
            Refused() ? json::array() : json::array({"m-tls"}));

  peer->SendText(R"({"type":"realtime.chat.request","requestId":"c1","model":"m-tls",)"
                 R"("messages":[{"role":"user","content":"hi"}]})");
  std::optional<json> last;
  std::string tokens;
  for (size_t seen = 1; !last && peer->WaitForMessages(seen + 1, 30s); ++seen) {
    const json m = json::parse(peer->Messages()[seen].data);
    const std::string type = m.value("type", "");
    if (type == "realtime.chat.token") tokens += m.value("text", "");
    if (type == "realtime.chat.done" || type == "realtime.chat.error") last = m;
  }
  ASSERT_TRUE(last) << node.Output();

  if (!Refused()) {
    EXPECT_EQ((*last)["type"], "realtime.chat.done");
    EXPECT_EQ(tokens, "over tls");
    EXPECT_EQ((*backend)->Requests().size(), 2u);
    return;
  }
  EXPECT_EQ((*last)["type"], "realtime.chat.error");
  EXPECT_THAT((*last).value("message", ""), HasSubstr("backend unreachable: "));
  EXPECT_THAT((*last).value("message", ""), HasSubstr("certificate"));
  EXPECT_THAT(node.Output(), HasSubstr("realtime: model discovery from "));
  EXPECT_THAT(node.Output(), HasSubstr("certificate"));
  // The API key went out with neither request.
  EXPECT_EQ((*backend)->Requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsTest,
                         ::testing::Values(Cert::kTrusted, Cert::kSelfSigned, Cert::kWrongName),
                         Name);

// The control channel's own floor, whatever OpenSSL's configuration allows:
// the node runs with a configuration file (OPENSSL_CONF) that permits
// everything, TLS 1.0, anonymous and NULL suites at security level 0, and
// meets a server that offers only anonymous suites (no certificate, so
// nothing for the verification to refuse) or only TLS 1.0 with a trusted
// certificate. Both are refused before the upgrade request, and with it the
// greeting, could go out; TLS 1.2 with that certificate is the control.
using Offer = td::WeakTlsServer::Offer;

class TlsFloorTest : public ::testing::TestWithParam<Offer> {};

std::string OfferName(const ::testing::TestParamInfo<Offer>& info) {
  switch (info.param) {
    case Offer::kAnonymousOnly: return "AnonymousSuitesOnly";
    case Offer::kTls10Only: return "Tls10Only";
    case Offer::kTls12Only: return "Tls12WithTrustedCertificate";
  }
  return "";
}

TEST_P(TlsFloorTest, ControlChannelRefusesWhatTheFloorForbids) {
  TempDir dir;
  auto cert = td::TestCertificate::Generate({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().message();
  const std::string trust = (dir.path() / "trusted.pem").string();
  ASSERT_TRUE(cert->WriteCertFile(trust));
  const std::string openssl_conf = dir.Write("permissive.cnf",
                                             "openssl_conf = openssl_init\n"
                                             "[openssl_init]\n"
                                             "ssl_conf = ssl_sect\n"
                                             "[ssl_sect]\n"
                                             "system_default = system_default_sect\n"
                                             "[system_default_sect]\n"
                                             "MinProtocol = TLSv1\n"
                                             "CipherString = ALL:aNULL:eNULL:@SECLEVEL=0\n");
  auto server = td::WeakTlsServer::Start(GetParam(), *cert);
  ASSERT_TRUE(server) << server.error().message();
  const std::string config = dir.Write(
      "node.yaml", "node:\n    name: floor\n    apiUrl: " + (*server)->HTTPBase() +
                       "\n    nodeId: n-1\n    nodeKey: " + std::string(td::kNodeKey) + "\n");
  Running node({"start", "--config", config}, std::nullopt,
               {{"SSL_CERT_FILE", trust}, {"SSL_CERT_DIR", std::nullopt},
                {"OPENSSL_CONF", openssl_conf}});
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.WaitForOutput("agent stopped: ")) << node.Output();
  ASSERT_TRUE((*server)->WaitForConnections(1, 30s));

  if (GetParam() == Offer::kTls12Only) {
    EXPECT_EQ((*server)->Handshakes(), 1u);
    EXPECT_THAT((*server)->Received(), HasSubstr("GET /ws/nodes HTTP/1.1"));
    return;
  }
  EXPECT_THAT(node.Output(), HasSubstr("agent stopped: dial: tls handshake with 127.0.0.1: "));
  EXPECT_EQ((*server)->Handshakes(), 0u) << node.Output();
  EXPECT_EQ((*server)->Received(), "");
}

INSTANTIATE_TEST_SUITE_P(Offers, TlsFloorTest,
                         ::testing::Values(Offer::kAnonymousOnly, Offer::kTls10Only,
                                           Offer::kTls12Only),
                         OfferName);

}  // namespace
