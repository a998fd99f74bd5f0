#include "cmd/talvoro-node/status_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace talvoro::cmd {
namespace {

status::Request Req(std::string method, std::string path) {
  status::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.peer = "127.0.0.1";
  r.loopback_peer = true;
  return r;
}

std::string Allow(const status::Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == "Allow") return value;
  }
  return "(none)";
}

// The routes answer each method as the endpoint did when it took GET alone:
// a GET route answers GET, and every other method, on any path, is 405 with
// Allow: GET.
TEST(StatusRoutesTest, GetRoutesAnswerAsBefore) {
  const StatusRoutes routes{std::make_shared<agent::Node>(true), std::chrono::seconds(60)};
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body_start;  // nullptr: any
    const char* allow;       // nullptr: no Allow header
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n", nullptr},
      {"GET", "/readyz", 503, "not connected", nullptr},
      {"GET", "/metrics", 200, "# HELP", nullptr},
      {"GET", "/nope", 404, "not found\n", nullptr},
      {"POST", "/healthz", 405, "method not allowed\n", "GET"},
      {"HEAD", "/readyz", 405, "method not allowed\n", "GET"},
      {"DELETE", "/metrics", 405, "method not allowed\n", "GET"},
      {"POST", "/nope", 405, "method not allowed\n", "GET"},
  };
  for (const auto& c : cases) {
    const auto got = AnswerStatus(Req(c.method, c.path), routes);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    if (c.body_start) {
      EXPECT_EQ(got.body.rfind(c.body_start, 0), 0u) << c.path << ": " << got.body;
    }
    EXPECT_EQ(Allow(got), c.allow ? c.allow : "(none)") << c.method << " " << c.path;
  }
}

// A node whose loops went quiet for longer than the bound is not healthy.
TEST(StatusRoutesTest, HealthzFailsWhenTheLoopsAreSilent) {
  const StatusRoutes routes{std::make_shared<agent::Node>(true), std::chrono::seconds(0)};
  const auto got = AnswerStatus(Req("GET", "/healthz"), routes);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body.rfind("main loop silent for ", 0), 0u) << got.body;
}

}  // namespace
}  // namespace talvoro::cmd
