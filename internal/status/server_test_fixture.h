// The server of the status endpoint tests: on a free loopback port, with
// one path that answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "internal/status/server.h"

namespace talvoro::status {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Listen({"127.0.0.1", 0}, [](std::string_view path) -> Response {
      if (path == "/here") return {200, "text/plain; version=0.0.4", "body\n"};
      return {404, "text/plain", "not found\n"};
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  std::unique_ptr<Server> server_;
};

}  // namespace talvoro::status
