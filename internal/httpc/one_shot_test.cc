#include "internal/httpc/one_shot.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_double.h"
#include "tests/support/proxies.h"
#include "tests/support/secrets.h"
#include "tests/support/scoped_env.h"

namespace talvoro::httpc {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::BodyFraming;
using talvoro::testing::HttpChunk;
using talvoro::testing::HttpDouble;
using talvoro::testing::HttpRequest;
using talvoro::testing::HttpResponse;
using talvoro::testing::kProxyTestHost;
using talvoro::testing::ProxyCredentials;
using talvoro::testing::ProxyProcess;
using talvoro::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Short enough to keep the suite fast, long enough for a loaded machine to
// answer a loopback request well within it.
constexpr auto kShort = 300ms;
constexpr auto kGenerous = 10s;

class HttpcTest : public ::testing::Test {
 protected:
  HttpcTest() { env_.ClearProxies(); }

  // A server that answers by path; unknown paths get 404.
  void StartServer() {
    auto s = HttpDouble::Start([](const HttpRequest& r) { return Route(r); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  static HttpResponse Route(const HttpRequest& r) {
    HttpResponse a;
    const std::string& t = r.target;
    if (t == "/echo") {
      a.headers = {{"X-Method", r.method}};
      a.body = r.method + " " + r.body;
    } else if (t == "/models") {
      a.body = R"({"data":[{"id":"m1"}]})";
    } else if (t == "/ten") {
      a.body = "0123456789";
    } else if (t == "/eleven-chunked") {
      a.chunks = {{{}, "01234"}, {{}, "567890"}};
    } else if (t == "/slow-head") {
      a.delay = 5s;
    } else if (t == "/slow-body") {
      a.body = "started";
      a.chunks = {{5s, "late"}};
    } else if (t == "/redirect") {
      a.status = 302;
      a.headers = {{"Location", "/hop"}};
    } else if (t == "/hop") {
      a.status = 301;
      a.headers = {{"Location", "/models"}};
    } else if (t == "/see-other") {
      a.status = 303;
      a.headers = {{"Location", "/echo"}};
    } else if (t == "/temporary") {
      a.status = 307;
      a.headers = {{"Location", "/echo"}};
    } else if (t == "/loop") {
      a.status = 302;
      a.headers = {{"Location", "/loop"}};
    } else if (t == "/redirect-to-slow") {
      a.status = 302;
      a.headers = {{"Location", "/slow-head"}};
    } else if (t.rfind("/framing/", 0) == 0) {
      a.body = "a-";
      a.chunks = {{{}, "b-"}, {5ms, "c"}};
      if (t == "/framing/length") a.framing = BodyFraming::kContentLength;
      if (t == "/framing/chunked") a.framing = BodyFraming::kChunked;
      if (t == "/framing/close") a.framing = BodyFraming::kClose;
    } else {
      a.status = 404;
      a.body = "not here";
    }
    return a;
  }

  Request Get(const std::string& path) const {
    Request r;
    r.url = server_->URL() + path;
    r.timeout = kGenerous;
    return r;
  }

  ScopedEnv env_;
  std::unique_ptr<HttpDouble> server_;
};

TEST_F(HttpcTest, SendsWhatWasAskedAndReturnsStatusAndBody) {
  StartServer();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    talvoro::testing::Headers headers;
    long want_status;
    const char* want_body;
  };
  const Case cases[] = {
      {"GET", "/models", "", {{"Authorization", "Bearer sk-123"}}, 200, R"({"data":[{"id":"m1"}]})"},
      {"GET", "/nowhere", "", {}, 404, "not here"},
      {"POST", "/echo", R"({"email":"a@b"})", {{"Content-Type", "application/json"}}, 200,
       R"(POST {"email":"a@b"})"},
      {"POST", "/echo", "", {}, 200, "POST "},
      {"PUT", "/echo", "x", {{"X-Empty", ""}}, 200, "PUT x"},
      {"GET", "/echo", "q", {}, 200, "GET q"},
      {"POST", "/echo", std::string(5000, 'b'), {}, 200, nullptr},  // no Expect: 100-continue stall
  };
  for (const Case& c : cases) {
    Request r = Get(c.path);
    r.method = c.method;
    r.body = c.body;
    r.headers = c.headers;
    const size_t before = server_->Requests().size();
    Result<Response> got = Do(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.want_status) << c.method << " " << c.path;
    if (c.want_body) {
      EXPECT_EQ(got->body, c.want_body);
    }

    const std::vector<HttpRequest> seen = server_->Requests();
    ASSERT_EQ(seen.size(), before + 1);
    const HttpRequest& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.path);
    EXPECT_EQ(s.body, c.body);
    for (const auto& [k, v] : c.headers) EXPECT_EQ(s.Header(k), v) << k;
    EXPECT_EQ(s.Header("Expect"), std::nullopt);
    if (!c.body.empty() || std::string(c.method) == "POST") {
      EXPECT_EQ(s.Header("Content-Length"), std::to_string(c.body.size()));
    }
    if (c.headers.empty()) {
      // curl's form content type is not ours to send.
      EXPECT_EQ(s.Header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(HttpcTest, ReadsEveryBodyFraming) {
  StartServer();
  for (const char* framing : {"length", "chunked", "close"}) {
    Result<Response> got = Do(Get(std::string("/framing/") + framing));
    ASSERT_TRUE(got) << framing << ": " << got.error().message();
    EXPECT_EQ(got->body, "a-b-c") << framing;
  }
}

TEST_F(HttpcTest, TimeOutBoundsTheWholeExchange) {
  StartServer();
  // A server that never answers, one that stalls in the middle of the body,
  // and a redirect onto a stalling one: the one time-out covers them all.
  for (const char* path : {"/slow-head", "/slow-body", "/redirect-to-slow"}) {
    Request r = Get(path);
    r.timeout = kShort;
    Result<Response> got = Do(r);
    ASSERT_FALSE(got) << path;
    EXPECT_THAT(got.error().message(), HasSubstr("timed out")) << path;
    EXPECT_THAT(got.error().message(), HasSubstr("Get \"" + server_->URL() + path + "\": ")) << path;
  }
}

TEST_F(HttpcTest, FollowsRedirects) {
  StartServer();
  Result<Response> got = Do(Get("/redirect"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"data":[{"id":"m1"}]})");
  ASSERT_EQ(server_->Requests().size(), 3u);
  EXPECT_EQ(server_->Requests()[1].target, "/hop");

  // 303 turns a POST into a GET without body; 307 repeats it whole.
  Request post = Get("/see-other");
  post.method = "POST";
  post.body = "payload";
  got = Do(post);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "GET ");
  post.url = server_->URL() + "/temporary";
  got = Do(post);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "POST payload");
}

TEST_F(HttpcTest, StopsAfterTenRedirects) {
  StartServer();
  Result<Response> got = Do(Get("/loop"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("redirect"));
  EXPECT_EQ(server_->Requests().size(), 11u);  // the request and ten redirects
}

TEST_F(HttpcTest, BodyCap) {
  StartServer();
  struct Case {
    const char* path;
    size_t max;
    bool ok;
  };
  const Case cases[] = {
      {"/ten", 10, true},
      {"/ten", 9, false},
      {"/eleven-chunked", 11, true},
      {"/eleven-chunked", 10, false},
      {"/ten", 0, false},
  };
  for (const Case& c : cases) {
    Request r = Get(c.path);
    r.max_body = c.max;
    Result<Response> got = Do(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.path << " max " << c.max;
    if (!got) {
      EXPECT_THAT(got.error().message(), HasSubstr("response body larger than " + std::to_string(c.max)));
    }
  }
}

TEST_F(HttpcTest, UnusableURLsAreErrors) {
  for (const char* url : {"", "no-scheme", "/models", "127.0.0.1:8080/models", "http://", "://x",
                          "ftp://example.com/", "file:///etc/passwd", "http://[::1", "ht tp://x/",
                          "http://exa mple.com/", "http://host:99999/", "\x01\x02garbage"}) {
    Request r;
    r.url = url;
    r.timeout = kShort;
    Result<Response> got = Do(r);
    EXPECT_FALSE(got) << url;
    if (!got) {
      EXPECT_THAT(got.error().message(), HasSubstr("Get \"")) << url;
    }
  }
}

TEST_F(HttpcTest, ErrorsNeverShowSecrets) {
  // Nothing listens on port 1: the request fails after curl has seen all of
  // it.
  Request r;
  r.url = "http://user:url-s3cret@127.0.0.1:1/models";
  r.headers = {{"Authorization", "Bearer header-s3cret"}};
  r.timeout = kShort;
  Result<Response> got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("Get \"http://user:***@127.0.0.1:1/models\": "));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cret")));

  // A value that would add a header of its own is refused, without echoing it.
  r.url = "http://127.0.0.1:1/models";
  r.headers = {{"Authorization", "Bearer x\r\nX-Injected: header-s3cret"}};
  got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("invalid header field for \"Authorization\""));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("s3cret")));
}

TEST_F(HttpcTest, TrustComesFromSSLCertFile) {
  // curl does not read SSL_CERT_FILE itself; a file that does not exist
  // proves the setting reached it.
  StartServer();
  env_.Set("SSL_CERT_FILE", "/nonexistent/talvoro-ca.pem");
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/models";
  r.timeout = kGenerous;
  Result<Response> got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("/nonexistent/talvoro-ca.pem"));
}

// ---- through real proxies ----------------------------------------------------------

class HttpcProxyTest : public HttpcTest {
 protected:
  void SetUp() override {
    Status host = talvoro::testing::CheckProxyTestHost();
    ASSERT_TRUE(host) << host.error().message();
    StartServer();
  }
  // Loopback targets are always direct; this name reaches the same server
  // but has to go through the proxy.
  std::string Remote(const std::string& path) const { return server_->URL(kProxyTestHost) + path; }
};

struct ProxyCase {
  const char* name;
  bool socks;
  const char* scheme;
  bool credentials;
  // What the proxy's log shows for a request it carried.
  bool log_shows_name;
};

class HttpcThroughProxyTest : public HttpcProxyTest,
                              public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpcThroughProxyTest, CarriesTheRequest) {
  const ProxyCase& c = GetParam();
  // tinyproxy allows letters, digits, '-', '.' and '_' only; microsocks
  // takes anything, which exercises the percent-encoding.
  const ProxyCredentials creds{"node-user", c.socks ? "p@ss:w/rd%41" : std::string(talvoro::testing::kProxyPassword)};
  talvoro::testing::RegisterSecret("proxy password", creds.password);
  std::optional<ProxyCredentials> maybe;
  if (c.credentials) maybe = creds;
  Result<ProxyProcess> proxy = c.socks ? ProxyProcess::StartMicrosocks(maybe) : ProxyProcess::StartTinyproxy(maybe);
  ASSERT_TRUE(proxy) << proxy.error().message();
  env_.Set("HTTP_PROXY", c.credentials ? proxy->URLWithCredentials(c.scheme, creds) : proxy->URL(c.scheme));

  Request r;
  r.url = Remote("/models");
  r.headers = {{"Authorization", "Bearer sk-1"}};
  r.timeout = kGenerous;
  Result<Response> got = Do(r);
  ASSERT_TRUE(got) << got.error().message() << "\nproxy log:\n" << proxy->ReadLog();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"data":[{"id":"m1"}]})");
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].Header("Authorization"), "Bearer sk-1");

  const std::string port = std::to_string(server_->port());
  const std::string expect_in_log =
      c.log_shows_name ? std::string(kProxyTestHost) + ":" + port : "127.0.0.1:" + port;
  EXPECT_THAT(proxy->ReadLog(), HasSubstr(expect_in_log));

  // Without the proxy the same request cannot go anywhere: it was not
  // reaching the server on its own.
  proxy->Stop();
  got = Do(r);
  EXPECT_FALSE(got);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, HttpcThroughProxyTest,
    ::testing::Values(ProxyCase{"Tinyproxy", false, "http", false, true},
                      ProxyCase{"TinyproxyBasicAuth", false, "http", true, true},
                      ProxyCase{"Socks5LocalResolve", true, "socks5", false, false},
                      ProxyCase{"Socks5hRemoteResolve", true, "socks5h", false, true},
                      ProxyCase{"Socks5hUserPassword", true, "socks5h", true, true}),
    [](const ::testing::TestParamInfo<ProxyCase>& p) { return std::string(p.param.name); });

TEST_F(HttpcProxyTest, WrongProxyPasswordFailsWithoutShowingIt) {
  const ProxyCredentials good{"node-user", std::string(talvoro::testing::kProxyPassword)};
  const ProxyCredentials bad{"node-user", "wrong.Pass_9"};
  talvoro::testing::RegisterSecret("wrong proxy password", bad.password);
  Result<ProxyProcess> tiny = ProxyProcess::StartTinyproxy(good);
  ASSERT_TRUE(tiny) << tiny.error().message();
  Result<ProxyProcess> socks = ProxyProcess::StartMicrosocks(good);
  ASSERT_TRUE(socks) << socks.error().message();

  // For a TLS target the proxy's refusal ends the CONNECT tunnel: an error.
  env_.Set("HTTPS_PROXY", tiny->URLWithCredentials(bad));
  Request r;
  r.url = "https://" + std::string(kProxyTestHost) + ":" + std::to_string(server_->port()) + "/models";
  r.timeout = kGenerous;
  Result<Response> got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("CONNECT tunnel failed"));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("wrong.Pass_9")));

  // For a plain target the refusal is the proxy's answer (tinyproxy says
  // 401 where 407 would be usual).
  env_.Set("HTTP_PROXY", tiny->URLWithCredentials(bad));
  r.url = Remote("/models");
  got = Do(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->status, ::testing::AnyOf(401, 407));

  env_.Set("HTTP_PROXY", socks->URLWithCredentials("socks5h", bad));
  got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), Not(HasSubstr("wrong.Pass_9")));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpcProxyTest, BypassesAndProxyErrors) {
  // A proxy that is not there: any request sent to it fails.
  Result<ProxyProcess> gone = ProxyProcess::StartTinyproxy();
  ASSERT_TRUE(gone) << gone.error().message();
  const std::string dead = gone->URL();
  gone->Stop();

  struct Case {
    const char* name;
    std::string http_proxy;
    std::string no_proxy;
    std::string url;
    const char* want;  // "ok", or a part of the error
  };
  const Case cases[] = {
      {"LoopbackIsDirect", dead, "", server_->URL() + "/models", "ok"},
      {"LocalhostIsDirect", dead, "", "http://localhost:" + std::to_string(server_->port()) + "/models", "ok"},
      {"NoProxyNamesHost", dead, "example.org, " + std::string(kProxyTestHost), Remote("/models"), "ok"},
      {"NoProxyOtherPort", dead, std::string(kProxyTestHost) + ":1", Remote("/models"), "Get \""},
      {"DeadProxyUsed", dead, "", Remote("/models"), "Get \""},
      {"UnknownScheme", "https://127.0.0.1:1", "", Remote("/models"), "proxy: unknown scheme: https"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("HTTP_PROXY", c.http_proxy).Set("NO_PROXY", c.no_proxy);
    Request r;
    r.url = c.url;
    r.timeout = kGenerous;
    Result<Response> got = Do(r);
    if (std::string(c.want) == "ok") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->status, 200) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.name;
    }
  }
}

}  // namespace
}  // namespace talvoro::httpc
