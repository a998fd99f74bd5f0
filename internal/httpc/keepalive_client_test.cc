#include "internal/httpc/keepalive_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_double.h"
#include "tests/support/proxies.h"
#include "tests/support/scoped_env.h"

namespace talvoro::httpc {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HttpDouble;
using talvoro::testing::HttpRequest;
using talvoro::testing::HttpResponse;
using talvoro::testing::kProxyTestHost;
using talvoro::testing::ProxyProcess;
using talvoro::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { env_.ClearProxies(); }

  void SetUp() override {
    auto s = HttpDouble::Start([](const HttpRequest& r) {
      HttpResponse a;
      if (r.target == "/echo") {
        a.status = 201;
        a.body = r.method + " " + r.body;
      } else if (r.target == "/temporary") {
        a.status = 307;
        a.headers = {{"Location", "/echo"}};
      } else if (r.target == "/ten") {
        a.body = "0123456789";
      } else if (r.target == "/drop") {
        a.drop = true;
      } else {
        a.status = 404;
        a.body = "no such path\n";
      }
      return a;
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  Request Post(const std::string& path, std::string body) const {
    Request r;
    r.method = "POST";
    r.url = server_->URL() + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }

  ScopedEnv env_;
  std::unique_ptr<HttpDouble> server_;
};

TEST_F(ClientTest, RequestsOneAfterAnotherShareAConnection) {
  Client client;
  for (const char* body : {R"({"a":1})", R"({"b":2})", ""}) {
    Result<ClientResponse> got = client.Do(Post("/echo", body));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, std::string("POST ") + body);
    EXPECT_EQ(got->body_error, "");
  }
  Result<ClientResponse> missing = client.Do(Post("/nowhere", "x"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such path\n");

  EXPECT_EQ(server_->Connections(), 1u);
  const std::vector<HttpRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const HttpRequest& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    EXPECT_EQ(s.Header("Content-Length"), std::to_string(s.body.size()));
    EXPECT_EQ(s.Header("User-Agent"), std::nullopt);
    EXPECT_EQ(s.Header("Expect"), std::nullopt);
  }
  EXPECT_EQ(seen[2].body, "");
}

// One client, several threads at once: each gets its own answer, and the
// connections are reused rather than one opened per request.
TEST_F(ClientTest, ServesThreadsAtOnce) {
  Client client;
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        Result<ClientResponse> got = client.Do(Post("/echo", body));
        if (!got) {
          failures[t] += got.error().message() + "\n";
        } else if (got->body != "POST " + body) {
          failures[t] += "wrong answer: " + got->body + "\n";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(server_->Requests().size(), size_t{kThreads * kEach});
  EXPECT_LT(server_->Connections(), size_t{kThreads * kEach});
}

TEST_F(ClientTest, FollowsRedirectsWithTheBody) {
  Client client;
  Result<ClientResponse> got = client.Do(Post("/temporary", "payload"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "POST payload");
}

TEST_F(ClientTest, BodyBound) {
  Client client;
  for (size_t max : {size_t{10}, size_t{9}, size_t{0}}) {
    Request r = Post("/ten", "");
    r.method = "GET";
    r.max_body = max;
    Result<ClientResponse> got = client.Do(r);
    if (max >= 10) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->body, "0123456789");
    } else {
      ASSERT_FALSE(got) << max;
      EXPECT_EQ(got.error().message(), "Get \"" + server_->URL() + "/ten\": response body larger than " +
                                           std::to_string(max) + " bytes");
    }
  }
}

// A loopback server that reads one request head (unless told not to wait
// for it), writes `answer` and closes: for answers that the HTTP double does
// not break off, and for a peer that does not speak TLS.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer, bool read_request = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), read_request] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (read_request && head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait in accept
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ClientTest, ABodyCutShortIsWhatArrived) {
  OneShotServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
  Client client;
  Request r;
  r.url = server.URL();
  Result<ClientResponse> got = client.Do(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, "partial");
  EXPECT_NE(got->body_error, "");
}

TEST_F(ClientTest, NoAnswerIsAnError) {
  Client client;
  // Closed without a word, and closed in the middle of the header block.
  Result<ClientResponse> got = client.Do(Post("/drop", "x"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("Post \"" + server_->URL() + "/drop\": "));

  OneShotServer half("HTTP/1.1 200 OK\r\nContent-Le");
  Request r;
  r.url = half.URL();
  got = client.Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("Get \"" + half.URL() + "\": "));
}

TEST_F(ClientTest, ErrorsNeverShowSecrets) {
  Client client;
  for (const char* url : {"http://user:url-s3cret@127.0.0.1:1/x", "http://127.0.0.1:99999/x",
                          "http://u:s3cret@host:port/x", "no scheme"}) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Authorization", "Bearer header-s3cret"}};
    Result<ClientResponse> got = client.Do(r);
    ASSERT_FALSE(got) << url;
    EXPECT_THAT(got.error().message(), HasSubstr("Post \"")) << url;
    EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cret"))) << url;
  }
  EXPECT_EQ(RedactedURL("http://user:url-s3cret@127.0.0.1:1/x"), "http://user:***@127.0.0.1:1/x");
  EXPECT_EQ(RedactedURL("http://127.0.0.1:1/x"), "http://127.0.0.1:1/x");
}

TEST_F(ClientTest, GoesThroughTheProxyFromTheEnvironment) {
  Status host = talvoro::testing::CheckProxyTestHost();
  ASSERT_TRUE(host) << host.error().message();
  Result<ProxyProcess> proxy = ProxyProcess::StartTinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().message();
  env_.Set("HTTP_PROXY", proxy->URL());

  Client client;
  for (const char* body : {"one", "two"}) {
    Request r = Post("/echo", body);
    r.url = server_->URL(kProxyTestHost) + "/echo";
    Result<ClientResponse> got = client.Do(r);
    ASSERT_TRUE(got) << got.error().message() << "\nproxy log:\n" << proxy->ReadLog();
    EXPECT_EQ(got->body, std::string("POST ") + body);
  }
  EXPECT_THAT(proxy->ReadLog(),
              HasSubstr(std::string(kProxyTestHost) + ":" + std::to_string(server_->port())));
  ASSERT_EQ(server_->Requests().size(), 2u);

  // Through a tunnel to a server that does not speak TLS: the proxy's
  // "200 Connection established" is no answer to the request.
  OneShotServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
  env_.Set("HTTPS_PROXY", proxy->URL());
  Request r = Post("/echo", "three");
  r.url = "https://" + std::string(kProxyTestHost) + ":" + std::to_string(plain.port()) + "/echo";
  Result<ClientResponse> got = client.Do(r);
  ASSERT_FALSE(got) << got->status;
  EXPECT_THAT(got.error().message(), HasSubstr("Post \"" + r.url + "\": "));
}

}  // namespace
}  // namespace talvoro::httpc
