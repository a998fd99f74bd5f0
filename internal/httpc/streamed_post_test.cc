#include "internal/httpc/streamed_post.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_certificate.h"
#include "tests/support/http_double.h"
#include "tests/support/ports.h"
#include "tests/support/proxies.h"
#include "tests/support/scoped_env.h"

namespace talvoro::httpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvoro::testing::BodyFraming;
using talvoro::testing::HttpChunk;
using talvoro::testing::HttpDouble;
using talvoro::testing::HttpRequest;
using talvoro::testing::HttpResponse;
using talvoro::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collects what the exchange hands over; stops after stop_after bytes when
// that is set.
class Recorder : public StreamHandler {
 public:
  explicit Recorder(size_t stop_after = 0) : stop_after_(stop_after) {}

  void OnResponse(long code) override {
    ++responses;
    status = code;
  }
  bool OnBody(std::string_view piece) override {
    if (responses == 0) body_before_response = true;
    body.append(piece);
    ++pieces;
    return stop_after_ == 0 || body.size() < stop_after_;
  }

  int responses = 0;
  long status = 0;
  std::string body;
  size_t pieces = 0;
  bool body_before_response = false;

 private:
  size_t stop_after_;
};


class StreamTest : public ::testing::Test {
 protected:
  StreamTest() { env_.ClearProxies(); }

  void Serve(talvoro::testing::HttpHandler handler) {
    auto s = HttpDouble::Start(std::move(handler));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  StreamRequest Post(const std::string& path = "/chat/completions") const {
    StreamRequest r;
    r.url = server_->URL() + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"stream":true})";
    return r;
  }

  ScopedEnv env_;
  std::unique_ptr<HttpDouble> server_;
};

TEST_F(StreamTest, SendsExactlyTheGivenHeadersAndADeclaredLengthBody) {
  Serve([](const HttpRequest&) { return HttpResponse{}; });
  // A small body, and one large enough that curl would otherwise send it
  // in pieces after an "Expect: 100-continue".
  for (const std::string& body : {std::string(R"({"messages":[],"model":"m","stream":true})"),
                                  std::string(3 << 20, 'x')}) {
    StreamRequest r = Post("/v1/chat/completions");
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}};
    r.body = body;
    Recorder got;
    ASSERT_TRUE(PostStream(r, got));
    EXPECT_EQ(got.status, 200);

    const HttpRequest seen = server_->Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.body, body);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Content-Type", "Authorization",
                                                       "Content-Length"));
    EXPECT_EQ(seen.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.Header("Authorization"), "Bearer sk-1");
  }
}

// Exchanges at once share the process's one loop: each gets exactly its own
// answer, whichever ends first (the first to start runs the loop and ends
// soonest, handing the loop on), and a stop ends only its own exchange.
TEST_F(StreamTest, ConcurrentExchangesEachGetTheirOwnAnswer) {
  constexpr int kExchanges = 6;
  const auto answer = [](int k) {
    std::vector<HttpChunk> pieces;
    for (int i = 0; i < 3 + 4 * k; ++i) {
      pieces.push_back({5ms, std::to_string(k) + ":" + std::to_string(i) + ";"});
    }
    return pieces;
  };
  Serve([&](const HttpRequest& r) {
    const int k = std::stoi(r.target.substr(2));
    HttpResponse a;
    a.chunks = answer(k);
    if (k == kExchanges) a.chunks.push_back({10min, "never"});  // the one that is stopped
    return a;
  });
  std::vector<Recorder> got(kExchanges + 1);
  std::vector<Status> results(kExchanges + 1);
  std::stop_source stop;
  std::vector<std::thread> threads;
  for (int k = 0; k <= kExchanges; ++k) {
    threads.emplace_back([&, k] {
      StreamRequest r = Post("/s" + std::to_string(k));
      if (k == kExchanges) r.stop = stop.get_token();
      results[k] = PostStream(r, got[k]);
    });
    if (k == 0) std::this_thread::sleep_for(20ms);  // the first leads the loop
  }
  // The stopped exchange has its pieces, then waits for good.
  for (int i = 0; i < 1000 && server_->Requests().size() < kExchanges + 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  for (int k = 0; k < kExchanges; ++k) threads[k].join();
  stop.request_stop();
  threads[kExchanges].join();
  for (int k = 0; k <= kExchanges; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(results[k]) << results[k].error().message();
    EXPECT_EQ(got[k].status, 200);
    std::string want;
    for (const HttpChunk& piece : answer(k)) want += piece.data;
    if (k < kExchanges) {
      EXPECT_EQ(got[k].body, want);
    } else {
      EXPECT_THAT(want, StartsWith(got[k].body));  // cut short by its stop
    }
  }
}

TEST_F(StreamTest, HandsOverTheBodyAsItArrivesInEveryFraming) {
  Serve([](const HttpRequest& r) {
    HttpResponse a;
    a.body = "first;";
    // The second piece comes well after the header time-out of the
    // request: once the headers are in, nothing bounds the body.
    a.chunks = {{10ms, "second;"}, {1500ms, "third"}};
    if (r.target == "/length") a.framing = BodyFraming::kContentLength;
    if (r.target == "/close") a.framing = BodyFraming::kClose;
    return a;
  });
  for (const char* path : {"/chunked", "/length", "/close"}) {
    StreamRequest r = Post(path);
    r.header_timeout = 300ms;
    Recorder got;
    Status st = PostStream(r, got);
    ASSERT_TRUE(st) << path << ": " << st.error().message();
    EXPECT_EQ(got.responses, 1) << path;
    EXPECT_FALSE(got.body_before_response) << path;
    EXPECT_EQ(got.body, "first;second;third") << path;
    if (std::string(path) != "/length") {
      EXPECT_GE(got.pieces, 2u) << path;
    }
  }
  // Every exchange had a connection of its own.
  EXPECT_EQ(server_->Connections(), 3u);
}

// What a handler leaves with AfterPieces runs after the pieces taken in
// with its own, once per key, and before PostStream returns: the relay's
// replies are written before the exchange's caller goes on to its final
// words. Called outside an exchange, it runs at once.
TEST_F(StreamTest, AfterPiecesRunsOncePerKeyBeforeTheExchangeReturns) {
  int outside = 0;
  AfterPieces(&outside, [&] { ++outside; });
  EXPECT_EQ(outside, 1);

  Serve([](const HttpRequest&) {
    HttpResponse a;
    a.body = "a;";
    a.chunks = {{5ms, "b;"}, {5ms, "c;"}, {20ms, "d"}};
    return a;
  });
  class Leaver : public Recorder {
   public:
    bool OnBody(std::string_view piece) override {
      Recorder::OnBody(piece);
      unsent = true;
      AfterPieces(&key_a, [this] {
        ++runs_a;
        unsent = false;
      });
      AfterPieces(&key_a, [this] { ++runs_a_again; });
      AfterPieces(&key_b, [this] { ++runs_b; });
      return true;
    }
    int key_a = 0, key_b = 0;
    bool unsent = false;
    size_t runs_a = 0, runs_a_again = 0, runs_b = 0;
  };
  Leaver got;
  ASSERT_TRUE(PostStream(Post(), got));
  EXPECT_EQ(got.body, "a;b;c;d");
  EXPECT_FALSE(got.unsent) << "the last piece's leavings ran before the return";
  EXPECT_EQ(got.runs_a_again, 0u) << "a key runs its first call's function once";
  EXPECT_EQ(got.runs_b, got.runs_a);
  EXPECT_GE(got.runs_a, 1u);
  EXPECT_LE(got.runs_a, got.pieces);
}

TEST_F(StreamTest, StatusesOtherThan200AreAnswersToo) {
  Serve([](const HttpRequest& r) {
    HttpResponse a;
    if (r.target == "/204") a.status = 204;
    if (r.target == "/302") {
      a.status = 302;
      a.headers = {{"Location", "/elsewhere"}};
    }
    if (r.target == "/500") {
      a.status = 500;
      a.body = "boom";
    }
    return a;
  });
  const struct {
    const char* path;
    long status;
    const char* body;
  } cases[] = {{"/204", 204, ""}, {"/302", 302, ""}, {"/500", 500, "boom"}};
  for (const auto& c : cases) {
    Recorder got;
    ASSERT_TRUE(PostStream(Post(c.path), got)) << c.path;
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  // Redirects are answers, not followed.
  EXPECT_EQ(server_->Requests().size(), 3u);
}

TEST_F(StreamTest, HandlerEndsTheExchangeEarly) {
  Serve([](const HttpRequest&) {
    HttpResponse a;
    a.chunks = {{{}, "0123456789"}, {50ms, "abc"}};
    // Blocks until the server shuts down: only the client can end this.
    a.next_chunk = [] {
      std::this_thread::sleep_for(20ms);
      return std::optional<std::string>("more");
    };
    return a;
  });
  Recorder got(12);
  ASSERT_TRUE(PostStream(Post(), got));
  EXPECT_GE(got.body.size(), 12u);
  EXPECT_THAT(got.body, StartsWith("0123456789ab"));
}

TEST_F(StreamTest, BrokenBodyIsAnErrorAfterItsData) {
  Serve([](const HttpRequest& r) {
    HttpResponse a;
    a.chunks = {{{}, "data: one\n"}, {20ms, "data: tw"}};
    a.framing = r.target == "/length" ? BodyFraming::kContentLength : BodyFraming::kChunked;
    a.break_off = true;
    return a;
  });
  for (const char* path : {"/chunked", "/length"}) {
    Recorder got;
    Status st = PostStream(Post(path), got);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(got.responses, 1) << path;
    EXPECT_EQ(got.body, "data: one\ndata: tw") << path;
    // A read error names the failure, not the request.
    EXPECT_THAT(st.error().message(), Not(HasSubstr("Post"))) << path;
    EXPECT_FALSE(st.error().message().empty()) << path;
  }
}

TEST_F(StreamTest, FailuresBeforeTheHeaders) {
  Serve([](const HttpRequest& r) {
    HttpResponse a;
    a.drop = r.target == "/drop";
    return a;
  });
  const std::string closed = "http://127.0.0.1:" +
      std::to_string(talvoro::testing::UnusedLoopbackPort());
  const struct {
    std::string url;
    const char* want;
  } cases[] = {
      {closed + "/chat/completions", "Post \"http://127.0.0.1:"},
      {server_->URL() + "/drop", "Post \""},
      {"/chat/completions", "Post \"/chat/completions\": "},
      {"", "Post \"\": "},
      {"ftp://127.0.0.1/chat/completions", "unsupported protocol scheme \"ftp\""},
      {"http://user:s3cret@127.0.0.1:1/chat", "Post \"http://user:***@127.0.0.1:1/chat\": "},
  };
  for (const auto& c : cases) {
    StreamRequest r = Post();
    r.url = c.url;
    r.headers.emplace_back("Authorization", "Bearer key-s3cret");
    Recorder got;
    Status st = PostStream(r, got);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(got.responses, 0) << c.url;
    EXPECT_THAT(st.error().message(), HasSubstr(c.want)) << c.url;
    EXPECT_THAT(st.error().message(), Not(HasSubstr("s3cret"))) << c.url;
  }
}

TEST_F(StreamTest, HeaderTimeOutCountsFromTheWrittenRequest) {
  Serve([](const HttpRequest& r) {
    HttpResponse a;
    a.delay = r.target == "/stall" ? 60s : 0s;
    a.body = "late";
    return a;
  });
  StreamRequest r = Post("/stall");
  r.header_timeout = 500ms;
  Recorder got;
  const auto start = Clock::now();
  Status st = PostStream(r, got);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Post \"" + server_->URL() + "/stall\": timeout awaiting response headers");
  EXPECT_EQ(got.responses, 0);
  // Checked about once a second: well after the time-out, well before the
  // answer.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(StreamTest, ConnectTimeOut) {
  // A listening socket whose accept queue is full: further connection
  // attempts get no answer at all.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(100ms);

  StreamRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/chat/completions";
  r.body = "{}";
  r.connect_timeout = 400ms;
  r.header_timeout = 60s;
  Recorder got;
  const auto start = Clock::now();
  Status st = PostStream(r, got);
  const auto took = Clock::now() - start;
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_FALSE(st);
  // curl words it "Failed to connect ... Timeout was reached" or
  // "Connection timeout after 400 ms", depending on where the wait ended.
  EXPECT_THAT(st.error().message(), ::testing::AnyOf(HasSubstr("Timeout"), HasSubstr("timeout")));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 20s);
}

TEST_F(StreamTest, NeverUsesAProxy) {
  Status host = talvoro::testing::CheckProxyTestHost();
  ASSERT_TRUE(host) << host.error().message();
  Serve([](const HttpRequest&) {
    HttpResponse a;
    a.body = "direct";
    return a;
  });
  // Proxies that would fail every request sent to them, for a host name
  // that is not loopback and so would go through them by default.
  const std::string dead = "http://127.0.0.1:" +
      std::to_string(talvoro::testing::UnusedLoopbackPort());
  env_.Set("HTTP_PROXY", dead).Set("http_proxy", dead).Set("ALL_PROXY", dead);
  StreamRequest r = Post();
  r.url = server_->URL(talvoro::testing::kProxyTestHost) + "/chat/completions";
  Recorder got;
  Status st = PostStream(r, got);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.body, "direct");
}

TEST_F(StreamTest, HttpsVerifiesTheCertificate) {
  auto cert = talvoro::testing::TestCertificate::Generate({"localhost"});
  ASSERT_TRUE(cert) << cert.error().message();
  auto tls = HttpDouble::StartTLS(
      [](const HttpRequest&) {
        HttpResponse a;
        a.chunks = {{{}, "secure "}, {20ms, "stream"}};
        a.framing = BodyFraming::kClose;
        return a;
      },
      cert->cert_pem, cert->key_pem);
  ASSERT_TRUE(tls) << tls.error().message();
  StreamRequest r;
  r.url = (*tls)->URL() + "/chat/completions";
  r.body = "{}";

  // Not trusted: the system's store does not know the certificate.
  Recorder refused;
  Status st = PostStream(r, refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(refused.responses, 0);
  EXPECT_THAT(st.error().message(), HasSubstr("certificate"));

  // Trusted through SSL_CERT_FILE, as for every connection of the node.
  const std::string file = ::testing::TempDir() + "/stream-test-ca.pem";
  ASSERT_TRUE(cert->WriteCertFile(file));
  env_.Set("SSL_CERT_FILE", file);
  Recorder got;
  st = PostStream(r, got);
  std::filesystem::remove(file);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "secure stream");
  const auto seen = (*tls)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
}

}  // namespace
}  // namespace talvoro::httpc
