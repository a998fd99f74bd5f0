/*
 * Checks address parsing against a table, then the running server over real loopback connections.
 * Exchange is a blocking client that sends raw bytes and returns all that comes back, so the tests
 * can send malformed or oversized requests and compare the answer's exact text. The fixture's
 * server supplies the routes /here and /echo, and its last() shows what the handler was given.
 */
#include "internal/status/server.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/asio.hpp>

#include "internal/status/server_test_fixture.h"

namespace talvoro::status {
namespace {

TEST(ParseAddressTest, Forms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  // The refused rows each fail differently: no port text, a port above 65535, a host name that is
  // not looked up, nothing after the colon, trailing characters, and a sign that an unsigned parse
  // does not take.
  const Case cases[] = {
      {"9464", "127.0.0.1", 9464},      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:80", "0.0.0.0", 80},    {"[::1]:9464", "::1", 9464},
      {"localhost:1", "127.0.0.1", 1},  {"0", "127.0.0.1", 0},
      {"", nullptr, 0},                 {"65536", nullptr, 0},
      {"example.com:80", nullptr, 0},   {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:9464x", nullptr, 0},  {"-1", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto got = ParseAddress(c.text);
    // A refused text has no value to look at, so the row ends here.
    if (c.host == nullptr) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

// Sends raw and reads the answer until the server closes.
std::string Exchange(uint16_t port, const std::string& raw) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  // A text of its own, so that a failed connect cannot pass for the empty answer of a server that
  // closes without replying.
  if (ec) return "connect failed";
  // A server that closes before it has read everything ends the writing.
  asio::write(socket, asio::buffer(raw), ec);
  std::string got;
  // Reads to the end of the stream, so it relies on the server closing. The end of file lands in
  // ec and is expected.
  asio::read(socket, asio::dynamic_buffer(got), ec);
  return got;
}

TEST_F(ServerTest, AnswersAndCloses) {
  const std::string ok = Exchange(server_->port(), "GET /here?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
  EXPECT_NE(ok.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(ok.substr(ok.size() - 5), "body\n");

  // The 404 is the fixture handler's own answer; the server itself knows no paths.
  const std::string missing = Exchange(server_->port(), "GET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 ", 0), 0u) << missing;

}

// The handler sees the request whole: what a route decides on (method,
// query, headers, body, peer) is the handler's to read, and what it answers
// (status, extra headers) goes out as given.
TEST_F(ServerTest, HandsTheRequestOver) {
  const std::string got = Exchange(server_->port(),
                                   "POST /echo?a=1&b=%20 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                                   "X-Talvoro-Action: 1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(got.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("X-Echo: yes\r\n"), std::string::npos) << got;
  // The echo is the method, a space and the body: "POST hello" is 10 characters.
  EXPECT_EQ(got.substr(got.size() - 10), "POST hello") << got;
  // The handler stored its request before the answer was sent, so after Exchange returns a full
  // answer this copy is the one just made.
  const auto request = last();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/echo");
  EXPECT_EQ(request->query, "a=1&b=%20");
  EXPECT_EQ(request->body, "hello");
  EXPECT_EQ(request->peer, "127.0.0.1");
  EXPECT_TRUE(request->loopback_peer);
  ASSERT_NE(request->Header("x-talvoro-action"), nullptr);
  EXPECT_EQ(*request->Header("x-talvoro-action"), "1");
  ASSERT_NE(request->Header("host"), nullptr);
  EXPECT_EQ(*request->Header("host"), "127.0.0.1:1");
  EXPECT_EQ(request->Header("X-Talvoro-Action"), nullptr);  // names are kept in lower case
  EXPECT_EQ(request->Header("authorization"), nullptr);

  (void)Exchange(server_->port(), "GET /here HTTP/1.1\r\n\r\n");
  // The second request has replaced the first, and without "?" or a body both fields must be
  // empty, not left over.
  const auto plain = last();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->method, "GET");
  EXPECT_EQ(plain->query, "");
  EXPECT_EQ(plain->body, "");
}

// A body within the bound comes whole, chunked or not; a larger one is
// refused before the handler sees it.
TEST_F(ServerTest, PostBodiesAreBounded) {
  // Exactly 1024 bytes, the largest body still accepted.
  const std::string fits(kMaxRequestBody, 'x');
  const std::string got = Exchange(server_->port(), "POST /echo HTTP/1.1\r\nContent-Length: " +
                                                        std::to_string(fits.size()) + "\r\n\r\n" +
                                                        fits);
  EXPECT_EQ(got.rfind("HTTP/1.1 201 ", 0), 0u) << got.substr(0, 80);
  ASSERT_TRUE(last());
  EXPECT_EQ(last()->body, fits);

  // One chunk of 3 bytes and the closing chunk of size 0; the handler must get "abc" without the
  // chunk framing.
  const std::string chunked = Exchange(
      server_->port(), "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 201 ", 0), 0u) << chunked;
  EXPECT_EQ(last()->body, "abc");

  // One byte over the bound, 1025, sent once with a declared length and once chunked.
  const std::string big(kMaxRequestBody + 1, 'y');
  const std::string too_big =
      Exchange(server_->port(), "POST /echo HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(big.size()) + "\r\n\r\n" + big);
  // Chunk sizes are written in hexadecimal: 1025 becomes "401".
  std::stringstream size;
  size << std::hex << big.size();
  const std::string chunked_big =
      Exchange(server_->port(), "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    size.str() + "\r\n" + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked_big.rfind("HTTP/1.1 413 ", 0), 0u) << chunked_big.substr(0, 80);
  EXPECT_EQ(too_big.rfind("HTTP/1.1 413 ", 0), 0u) << too_big.substr(0, 80);
}

TEST_F(ServerTest, RequestsAreBounded) {
  // The header's value alone fills the 8192 bytes allowed for the head, so the request line and
  // field name push it over.
  const std::string head = "GET /here HTTP/1.1\r\nX-Big: " + std::string(kMaxRequestHead, 'a') +
                           "\r\n\r\n";
  const std::string big_head = Exchange(server_->port(), head);
  EXPECT_EQ(big_head.rfind("HTTP/1.1 413 ", 0), 0u) << big_head.substr(0, 80);

  // The body bound holds for a GET too, although /here makes no use of a body.
  const std::string body = "GET /here HTTP/1.1\r\nContent-Length: " +
                           std::to_string(kMaxRequestBody + 1) + "\r\n\r\n" +
                           std::string(kMaxRequestBody + 1, 'b');
  const std::string big_body = Exchange(server_->port(), body);
  EXPECT_EQ(big_body.rfind("HTTP/1.1 413 ", 0), 0u) << big_body.substr(0, 80);

  // Not HTTP at all: closed without an answer.
  EXPECT_EQ(Exchange(server_->port(), "\x01\x02garbage\r\n\r\n"), "");
}

TEST_F(ServerTest, ATakenPortIsAnError) {
  // The fixture's server still holds this port, so the bind must fail even though Listen lets a
  // restart bind at once. The handler is just a placeholder.
  const auto second = Server::Listen({"127.0.0.1", server_->port()}, [](const Request&) {
    return Response{};
  });
  // Stops the test here if the bind worked, since there would be no error to read below.
  ASSERT_FALSE(second);
  // The system's text ("Address already in use" on Linux).
  EXPECT_EQ(second.error().message(),
            "127.0.0.1:" + std::to_string(server_->port()) + ": " +
                boost::asio::error::make_error_code(boost::asio::error::address_in_use).message());
}

}  // namespace
}  // namespace talvoro::status
