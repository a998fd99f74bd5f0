// The server of the status endpoint tests: on a free loopback port, with
// one path that answers and one that echoes the request it was handed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/status/server.h"

namespace talvoro::status {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Listen({"127.0.0.1", 0}, [this](const Request& request) -> Response {
      {
        std::lock_guard lock(mu_);
        last_ = request;
      }
      if (request.path == "/here") return {200, "text/plain; version=0.0.4", "body\n", {}};
      if (request.path == "/echo") {
        return {201, "text/plain", request.method + " " + request.body, {{"X-Echo", "yes"}}};
      }
      return {404, "text/plain", "not found\n", {}};
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  // The last request the handler was handed.
  std::optional<Request> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::mutex mu_;
  std::optional<Request> last_;  // guarded by mu_
  std::unique_ptr<Server> server_;
};

}  // namespace talvoro::status
