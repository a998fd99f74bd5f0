// The built `talvoro-node start` stopped while its dial waits on a server
// that accepts the connection and never answers (an overloaded server, a
// hanging proxy, a load balancer without a healthy backend), at each step
// of the dial that waits on the network: the upgrade, the TLS handshake,
// a proxy's CONNECT or SOCKS5 greeting, and the upgrade through each kind
// of proxy. The idle node ends at once, with its usual lines, instead of
// when the dial's time-out passes.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/proxies.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/search_path.h"

namespace {

namespace td = talvoro::testing;
using td::EnvChanges;
using td::SilentListener;
using td::Running;
using td::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far below the dial's own time-out (45 s), far above what the stop takes.
constexpr milliseconds kStopWait{15000};
constexpr milliseconds kWait{60000};

enum class Proxy { kNone, kTinyproxy, kMicrosocks, kSilentHTTP, kSilentSOCKS5 };

struct Case {
  const char* what;
  Proxy proxy;
  bool tls;
  // How the first bytes that reach the silent listener begin: what the
  // dial waits to have answered.
  std::string first_bytes;
};

// SIGTERM once (a service manager's stop) or SIGINT twice (an impatient
// console).
struct Signals {
  const char* what;
  std::vector<int> sent;
};

TEST(StopDialTest, IdleNodeStopsAtOnceWhateverStepTheDialWaitsAt) {
  ASSERT_TRUE(td::CheckProxyTestHost()) << td::CheckProxyTestHost().error().message();
  const std::string host(td::kProxyTestHost);
  const Case cases[] = {
      {"the upgrade", Proxy::kNone, false, "GET /ws/nodes HTTP/1.1\r\n"},
      {"the TLS handshake", Proxy::kNone, true, "\x16\x03"},
      {"the upgrade through an HTTP CONNECT tunnel", Proxy::kTinyproxy, false,
       "GET /ws/nodes HTTP/1.1\r\n"},
      {"the TLS handshake through an HTTP CONNECT tunnel", Proxy::kTinyproxy, true, "\x16\x03"},
      {"the upgrade through SOCKS5", Proxy::kMicrosocks, false, "GET /ws/nodes HTTP/1.1\r\n"},
      {"an HTTP proxy's answer to CONNECT", Proxy::kSilentHTTP, false, "CONNECT " + host + ":"},
      {"a SOCKS5 proxy's answer to the greeting", Proxy::kSilentSOCKS5, false, "\x05"},
  };
  const Signals plans[] = {{"SIGTERM", {SIGTERM}}, {"SIGINT twice", {SIGINT, SIGINT}}};

  for (const auto& c : cases) {
    for (const auto& plan : plans) {
      SCOPED_TRACE(std::string(c.what) + ", " + plan.what);
      SilentListener silent;
      ASSERT_GT(silent.port(), 0);
      std::optional<td::ProxyProcess> proxy;
      if (c.proxy == Proxy::kTinyproxy || c.proxy == Proxy::kMicrosocks) {
        auto started = c.proxy == Proxy::kTinyproxy ? td::ProxyProcess::StartTinyproxy()
                                                    : td::ProxyProcess::StartMicrosocks();
        ASSERT_TRUE(started) << started.error().message();
        proxy.emplace(std::move(*started));
      }
      // The server behind a proxy is named by a host that is not loopback,
      // so that the proxy is used; a silent proxy leaves the server unseen.
      std::string server = "127.0.0.1:" + std::to_string(silent.port());
      std::string proxy_url;
      switch (c.proxy) {
        case Proxy::kNone:
          break;
        case Proxy::kTinyproxy:
        case Proxy::kMicrosocks:
          server = host + ":" + std::to_string(silent.port());
          proxy_url = proxy->URL();
          break;
        case Proxy::kSilentHTTP:
        case Proxy::kSilentSOCKS5:
          server = host + ":" + std::to_string(td::UnusedLoopbackPort());
          proxy_url = std::string(c.proxy == Proxy::kSilentHTTP ? "http" : "socks5") +
                      "://127.0.0.1:" + std::to_string(silent.port());
          break;
      }
      TempDir dir;
      const std::string config = dir.Write(
          "talvoro-node.yaml", "node:\n    name: box\n    apiUrl: " +
                                   std::string(c.tls ? "https://" : "http://") + server +
                                   "\n    nodeId: node-stop\n    nodeKey: key\n"
                                   "    modes: [grid]\n    workingDir: " +
                                   (dir.path() / "work").string() + "\n");
      EnvChanges env = {{"PATH", td::FakeDockerSearchPath()}};
      if (!proxy_url.empty()) env.emplace_back(c.tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_url);
      Running node({"start", "--config", config}, std::nullopt, env);
      ASSERT_TRUE(node.started());

      // The dial has sent what it waits to have answered.
      const auto first = silent.FirstBytes(kWait);
      ASSERT_TRUE(first) << node.Output();
      ASSERT_EQ(first->substr(0, c.first_bytes.size()), c.first_bytes) << *first;

      const auto stop_at = Clock::now();
      for (size_t i = 0; i < plan.sent.size(); ++i) {
        node.Signal(plan.sent[i]);
        if (i == 0) {
          ASSERT_TRUE(node.WaitForOutput("stopping on "));
        }
      }
      const auto status = node.Wait(kStopWait);
      EXPECT_TRUE(status) << "still in its dial " << kStopWait.count() << " ms after the signal\n"
                          << node.Output();
      if (!status) continue;  // the next row says whether it is every step
      EXPECT_EQ(*status, 0) << node.Output();
      std::cout << "[ measured ] " << c.what << ", " << plan.what << ": stopped after "
                << std::chrono::duration_cast<milliseconds>(Clock::now() - stop_at).count()
                << " ms\n";
      // The usual lines of an idle node's stop, nothing about the dial.
      const std::string sig = plan.sent[0] == SIGTERM ? "SIGTERM" : "SIGINT";
      const auto log = td::LogMessages(node.Output());
      ASSERT_GE(log.size(), 2u) << node.Output();
      EXPECT_EQ(log[log.size() - 2], "stopping on " + sig +
                                         ": taking no new work, waiting up to 30s for 0 jobs "
                                         "and 0 chats")
          << node.Output();
      EXPECT_EQ(log.back(), "stopped") << node.Output();
      EXPECT_EQ(node.Output().find("agent stopped"), std::string::npos) << node.Output();
    }
  }
}

}  // namespace
