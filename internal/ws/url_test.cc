/*
 * Runs ParseURL over two tables, one of addresses it must split into exact fields and one of
 * addresses it must refuse with its single error message. HostHeader is called on the parsed
 * results, which also covers the default_port flag that no case reads directly.
 */
#include "internal/ws/url.h"

#include <gtest/gtest.h>

namespace talvoro::ws {
namespace {

TEST(ParseURLTest, AcceptedForms) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  };
  // Port 443 appears under both schemes: spelled out for wss it drops from the Host header, for ws
  // it stays. The upper-case row shows that the scheme matches in either case while the host keeps
  // its own.
  const Case cases[] = {
      {"ws://example.com/ws/nodes", false, "example.com", 80, "/ws/nodes", "example.com"},
      {"wss://example.com/ws/nodes", true, "example.com", 443, "/ws/nodes", "example.com"},
      {"ws://example.com", false, "example.com", 80, "/", "example.com"},
      {"ws://example.com?a=1", false, "example.com", 80, "/?a=1", "example.com"},
      {"ws://h:8080/api//ws/nodes?x=1&y=2", false, "h", 8080, "/api//ws/nodes?x=1&y=2", "h:8080"},
      {"wss://h:443/", true, "h", 443, "/", "h"},
      {"ws://h:443/", false, "h", 443, "/", "h:443"},
      {"WSS://H/p#frag", true, "H", 443, "/p", "H"},
      {"ws://[::1]:9000/p", false, "::1", 9000, "/p", "[::1]:9000"},
      {"ws://[::1]/p", false, "::1", 80, "/p", "[::1]"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since all rows share the same checks.
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->HostHeader(), c.host_header);
  }
}

TEST(ParseURLTest, RejectedForms) {
  // Ports 0 and 65536 sit just outside the accepted range.
  const char* cases[] = {
      "",
      "/ws/nodes",
      "http://x",
      "https://x/ws/nodes",
      "ws:/x",
      "ws://",
      "ws:///path",
      "ws://user:pw@h/",
      "ws://user@h/",
      "ws://h:0/",
      "ws://h:65536/",
      "ws://h:80x/",
      "ws://[::1/",
      "ws://::1/",
      // Bytes that would change the request line or add header lines.
      "ws://h/a b",
      "ws://h/a\r\nX-Injected: 1",
      "ws://h\t/",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto url = ParseURL(text);
    // Stops the test if an address was accepted, as there would be no error to read below.
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), "malformed ws or wss URL");
  }
}

}  // namespace
}  // namespace talvoro::ws
