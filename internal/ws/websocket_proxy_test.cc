// The dial through real proxies (tinyproxy for HTTP CONNECT, microsocks for
// SOCKS5), which are Linux programs: part of websocket_test on Linux only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/ws/websocket.h"
#include "tests/support/websocket_test_fixture.h"
#include "tests/support/proxies.h"
#include "tests/support/secrets.h"

namespace talvoro::ws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using talvoro::testing::ProxyCredentials;
using talvoro::testing::ProxyProcess;

// Each case starts a proxy process and a local server, points a proxy environment variable at the
// proxy, and dials the server by a host name. The successful dials then pass a message each way
// and look for the target in the proxy's log, because a connection that bypassed the proxy would
// pass the message checks too. The failing dials check the error text and that the server counted
// no connection. The variable has to be set before Dial, which takes its proxy from the
// environment.
struct ProxyCase {
  const char* name;
  const char* program;  // "tinyproxy" or "microsocks"
  const char* scheme;   // of the proxy address
  bool credentials;
  bool tls;
};

// gtest prints a parameter through this operator; without it a failure would show the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& os, const ProxyCase& c) { return os << c.name; }

class WebSocketProxyTest : public WebSocketTLSTest,
                           public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void SetUp() override {
    // Loopback targets never go through a proxy, so the server is addressed
    // by a name that maps to 127.0.0.1.
    auto host_ok = talvoro::testing::CheckProxyTestHost();
    // A fatal failure in SetUp keeps gtest from running the test body, so a missing name mapping
    // is reported here and not as a confusing dial error.
    ASSERT_TRUE(host_ok.has_value()) << host_ok.error().message();
  }

  // Any program other than "tinyproxy" starts microsocks. The string_view makes == compare text;
  // two const char* would compare addresses.
  Result<ProxyProcess> StartProxy(const ProxyCase& c, std::optional<ProxyCredentials> creds) {
    return std::string_view(c.program) == "tinyproxy" ? ProxyProcess::StartTinyproxy(creds)
                                                      : ProxyProcess::StartMicrosocks(creds);
  }

  const std::string host_{talvoro::testing::kProxyTestHost};
};

TEST_P(WebSocketProxyTest, DialGoesThroughTheProxy) {
  const ProxyCase& c = GetParam();
  const ProxyCredentials creds{"node-user", std::string(talvoro::testing::kProxyPassword)};
  auto proxy = StartProxy(c, c.credentials ? std::optional(creds) : std::nullopt);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();

  if (c.tls) {
    // A fatal assertion inside a helper returns only from the helper, so the macro is what stops
    // this test as well.
    ASSERT_NO_FATAL_FAILURE(StartTLSServer({host_}, {}, true));
  } else {
    auto server = ApiServerDouble::Start();
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  const std::string proxy_url =
      c.credentials ? proxy->URLWithCredentials(c.scheme, creds) : proxy->URL(c.scheme);
  SetEnv(c.tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_url);

  auto conn = Dial(server_->URL("/ws/nodes", host_), 10s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto peer = server_->WaitForPeer(0, kWait);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Header("Host"), host_ + ":" + std::to_string(server_->port()));
  // Proxy credentials go to the proxy only.
  EXPECT_EQ(peer->Header("Proxy-Authorization"), std::nullopt);

  // 9000 bytes exceed the 4096-byte frame limit, so they leave as frames of 4096, 4096 and 808
  // bytes, which the peer must join into one message.
  ASSERT_TRUE((*conn)->WriteText(Pattern(9000)).has_value());
  ASSERT_TRUE(peer->WaitForMessages(1, kWait));
  EXPECT_EQ(peer->Messages()[0].data, Pattern(9000));
  peer->SendText("through the proxy");
  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->data, "through the proxy");

  // The proxy really carried it.
  const std::string log = proxy->ReadLog();
  const std::string port = std::to_string(server_->port());
  if (std::string_view(c.program) == "tinyproxy") {
    // CONNECT is expected for plain ws targets too, not just for wss.
    EXPECT_THAT(log, HasSubstr("CONNECT " + host_ + ":" + port)) << log;
  } else {
    // socks5h hands the name to the proxy; socks5 resolves it first.
    const std::string target = std::string_view(c.scheme) == "socks5h" ? host_ : "127.0.0.1";
    EXPECT_THAT(log, HasSubstr(target + ":" + port)) << log;
  }
}

// gtest allows only letters, digits and underscores in these names, and they must be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(
    Proxies, WebSocketProxyTest,
    ::testing::Values(ProxyCase{"http_ws", "tinyproxy", "http", false, false},
                      ProxyCase{"http_wss", "tinyproxy", "http", false, true},
                      ProxyCase{"http_auth_ws", "tinyproxy", "http", true, false},
                      ProxyCase{"http_auth_wss", "tinyproxy", "http", true, true},
                      ProxyCase{"socks5_ws", "microsocks", "socks5", false, false},
                      ProxyCase{"socks5h_wss", "microsocks", "socks5h", false, true},
                      ProxyCase{"socks5_auth_wss", "microsocks", "socks5", true, true},
                      ProxyCase{"socks5h_auth_ws", "microsocks", "socks5h", true, false}),
    [](const ::testing::TestParamInfo<ProxyCase>& param_info) { return std::string(param_info.param.name); });

// A separate type gives the failure test its own parameter list; the test above does not run with
// it.
class WebSocketProxyFailureTest : public WebSocketProxyTest {};

TEST_P(WebSocketProxyFailureTest, WrongPasswordFailsWithoutRevealingIt) {
  const ProxyCase& c = GetParam();
  auto proxy = StartProxy(c, ProxyCredentials{"node-user", std::string(talvoro::testing::kProxyPassword)});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server.has_value());
  server_ = std::move(*server);
  const std::string wrong = "Wr0ng.pass_word";
  talvoro::testing::RegisterSecret("wrong proxy password", wrong);
  SetEnv("HTTP_PROXY", proxy->URLWithCredentials(c.scheme, {"node-user", wrong}));

  auto conn = Dial(server_->URL("/ws/nodes", host_), 10s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message(), HasSubstr("proxy"));
  EXPECT_THAT(conn.error().message(), Not(HasSubstr(wrong)));
  // Zero connections show that the proxy refused before reaching the target and that the dial did
  // not fall back to a direct connection.
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

// The test body reads neither credentials nor tls: it starts every proxy with a password and dials
// a plain ws server.
INSTANTIATE_TEST_SUITE_P(
    Proxies, WebSocketProxyFailureTest,
    ::testing::Values(ProxyCase{"http", "tinyproxy", "http", true, false},
                      ProxyCase{"socks5", "microsocks", "socks5", true, false}),
    [](const ::testing::TestParamInfo<ProxyCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(WebSocketTest, ProxyThatIsNotRunningFailsTheDial) {
  int port = 0;
  {
    // The inner scope destroys the proxy object before the dial; only its port number is kept.
    auto stopped = ProxyProcess::StartTinyproxy();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    port = stopped->port();
  }
  SetEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(port));
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server.has_value());
  auto conn = Dial((*server)->URL("/ws/nodes", talvoro::testing::kProxyTestHost), 5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message(), HasSubstr("proxy http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ((*server)->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace talvoro::ws
