// The double has to be trustworthy where a real client does not reach: a
// client that stalls mid-request, a test that ends while an answer still
// streams. Its ordinary answering is exercised by the HTTP client's tests.
#include "tests/support/http_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

namespace talvoro::testing {
namespace {

// A raw client socket, so that a test can send half a request or stop
// reading.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HttpDoubleTest, RecordsRequestsAndFramesEachBodyForm) {
  auto server = HttpDouble::Start([](const HttpRequest& r) {
    HttpResponse a;
    a.body = "head-";
    a.chunks = {{{}, "one-"}, {{}, "two"}};
    if (r.target == "/chunked") a.framing = BodyFraming::kChunked;
    if (r.target == "/close") a.framing = BodyFraming::kClose;
    if (r.target == "/length") a.framing = BodyFraming::kContentLength;
    return a;
  });
  ASSERT_TRUE(server) << server.error().message();

  struct Case {
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"/length", "Content-Length: 12\r\nConnection: close\r\n\r\nhead-one-two"},
      {"/chunked", "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhead-\r\n4\r\none-\r\n3\r\ntwo\r\n0\r\n\r\n"},
      {"/close", "Connection: close\r\n\r\nhead-one-two"},
  };
  for (const Case& c : cases) {
    RawClient client((*server)->port());
    ASSERT_TRUE(client.connected());
    client.Send(std::string("POST ") + c.target +
                " HTTP/1.1\r\nHost: x\r\nX-Key: a b \r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_EQ(client.ReadAll(), std::string("HTTP/1.1 200 OK\r\n") + c.want) << c.target;
  }
  const std::vector<HttpRequest> got = (*server)->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/length");
  EXPECT_EQ(got[0].body, "abc");
  EXPECT_EQ(got[0].Header("x-key"), "a b");
  EXPECT_EQ(got[0].Header("Missing"), std::nullopt);
}

TEST(HttpDoubleTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto server = HttpDouble::Start([](const HttpRequest& r) {
    HttpResponse a;
    a.body = r.target;
    return a;
  });
  ASSERT_TRUE(server);
  RawClient client((*server)->port());
  client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string all = client.ReadAll();
  EXPECT_NE(all.find("Content-Length: 2\r\n\r\n/a"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\n\r\n/b"), std::string::npos) << all;
  EXPECT_EQ((*server)->Connections(), 1u);
}

TEST(HttpDoubleTest, StopsWhileClientsAreStuckAndAnswersWait) {
  std::promise<void> streaming;
  auto server = HttpDouble::Start([&](const HttpRequest& r) {
    HttpResponse a;
    if (r.target == "/slow") a.delay = std::chrono::hours(1);
    if (r.target == "/stream") {
      a.chunks = {{{}, "first"}, {std::chrono::hours(1), "never"}};
      a.on_chunk_sent = [&](size_t i) {
        if (i == 0) streaming.set_value();
      };
    }
    return a;
  });
  ASSERT_TRUE(server);
  RawClient half((*server)->port());  // sends half a head, then nothing
  half.Send("GET / HTTP/1.1\r\nHost:");
  RawClient body((*server)->port());  // promises a body it never sends
  body.Send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nab");
  RawClient slow((*server)->port());
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  RawClient stream((*server)->port());
  stream.Send("GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE((*server)->WaitForRequests(2, std::chrono::seconds(10)));
  ASSERT_EQ(streaming.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Must return at once; a hang here fails the test by its ctest time-out.
  server->reset();
  EXPECT_EQ(stream.ReadAll().find("never"), std::string::npos);
}

}  // namespace
}  // namespace talvoro::testing
