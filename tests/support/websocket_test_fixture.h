// The fixtures of the WebSocket client's tests (websocket_test.cc, and
// websocket_proxy_test.cc for the real proxies, which are Linux programs):
// a loopback API server double, an environment without the machine's proxy
// settings, and a TLS server whose certificate SSL_CERT_FILE trusts or not.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ws/websocket.h"
#include "tests/support/api_server_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_os.h"

namespace talvoro::ws {

using namespace std::chrono_literals;
using talvoro::testing::ApiServerDouble;
using talvoro::testing::Peer;
using talvoro::testing::TempDir;
using talvoro::testing::TestCertificate;

// Upper bound for every wait; a passing run never comes near it.
inline constexpr auto kWait = 10s;

// Sets (or, with nullopt, removes) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      talvoro::testing::SetEnvVar(name_, *value);
    } else {
      talvoro::testing::UnsetEnvVar(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      talvoro::testing::SetEnvVar(name_, *old_);
    } else {
      talvoro::testing::UnsetEnvVar(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// n bytes that differ from one frame-sized stretch to the next (the block
// length is not a divisor of 4096), so misplaced or repeated frames show.
inline std::string Pattern(std::size_t n) {
  std::string block(4099, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string s;
  s.reserve(n + block.size());
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

// Server options under which a client's write blocks after a few MiB once
// the server stops reading.
inline ApiServerDouble::Options SmallReceiveBuffer() {
  ApiServerDouble::Options options;
  options.receive_buffer_bytes = 16 * 1024;
  return options;
}

// More than the client's send buffer and the server's receive buffer of
// SmallReceiveBuffer() can hold together.
inline constexpr std::size_t kBlockingWrite = 8 * 1024 * 1024;

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Every test starts without proxy settings from the machine's environment.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  void SetEnv(std::string name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  }

  // Starts a ws double, dials it and waits for the server's side.
  void Connect(ApiServerDouble::Options options = {}, std::string host = "127.0.0.1") {
    auto server = ApiServerDouble::Start(std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    auto conn = Dial(server_->URL("/ws/nodes", host), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = *conn;
    peer_ = server_->WaitForPeer(0, kWait);
    ASSERT_NE(peer_, nullptr);
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ApiServerDouble> server_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Peer> peer_;
};

class WebSocketTLSTest : public WebSocketTest {
 protected:
  // A server with a certificate for the given names; SSL_CERT_FILE points
  // at that certificate (or at nothing that trusts it).
  void StartTLSServer(const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                      bool trust) {
    auto cert = TestCertificate::Generate(dns, ips);
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    ASSERT_FALSE(dir_.path().empty());
    const std::string path = (dir_.path() / "trusted.pem").string();
    if (trust) {
      ASSERT_TRUE(cert->WriteCertFile(path).has_value());
    } else {
      auto other = TestCertificate::Generate({"unrelated.invalid"});
      ASSERT_TRUE(other.has_value());
      ASSERT_TRUE(other->WriteCertFile(path).has_value());
    }
    SetEnv("SSL_CERT_FILE", path);
    SetEnv("SSL_CERT_DIR", dir_.path().string());
    ApiServerDouble::Options options;
    options.tls = true;
    options.certificate = *cert;
    auto server = ApiServerDouble::Start(options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  TempDir dir_;
};

}  // namespace talvoro::ws
