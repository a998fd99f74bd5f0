#include "cmd/talvoro-node/http_json.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_double.h"
#include "tests/support/scoped_env.h"

namespace talvoro::cmd {
namespace {

using talvoro::testing::HttpDouble;
using talvoro::testing::HttpRequest;
using talvoro::testing::HttpResponse;
using talvoro::testing::ScopedEnv;
using ::testing::HasSubstr;

class HttpJSONTest : public ::testing::Test {
 protected:
  HttpJSONTest() { env_.ClearProxies(); }

  // A server that gives every request the same answer.
  void Serve(HttpResponse answer) {
    auto s = HttpDouble::Start([answer](const HttpRequest&) { return answer; });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  ScopedEnv env_;
  std::unique_ptr<HttpDouble> server_;
};

TEST_F(HttpJSONTest, RequestsAsAsked) {
  HttpResponse ok;
  ok.body = "{}";
  ASSERT_NO_FATAL_FAILURE(Serve(ok));
  json::Value payload = json::Value::object();
  payload["password"] = "p<w>";
  payload["email"] = "owner@example.com";
  ASSERT_TRUE(httpJSON("POST", server_->URL() + "/api/auth/login", &payload, "", std::nullopt));
  ASSERT_TRUE(httpJSON("POST", server_->URL() + "/api/nodes/register", &payload, "tok-1", std::nullopt));
  ASSERT_TRUE(httpJSON("PUT", server_->URL() + "/nothing", nullptr, "", std::nullopt));

  const std::vector<HttpRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  // Compact, members in byte order, no line feed at the end.
  const std::string body = R"({"email":"owner@example.com","password":"p\u003cw\u003e"})";
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].target, "/api/nodes/register");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "");
  for (const HttpRequest& r : seen) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.target;
    EXPECT_EQ(r.Header("User-Agent"), std::nullopt) << r.target;
  }
  // One connection, kept open between the requests.
  EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(HttpJSONTest, StatusAndDecoding) {
  const struct {
    const char* what;
    int status;
    std::string body;
    bool with_result;
    const char* want_error;  // nullptr: success
    const char* want_id;
  } cases[] = {
      {"200 decodes", 200, R"({"NodeID":"n-1","other":[1]})", true, nullptr, "n-1"},
      {"201 with an empty object", 201, "{}", true, nullptr, ""},
      {"299 is still success", 299, R"({"nodeId":"n-2"})", true, nullptr, "n-2"},
      {"200 with an empty body", 200, "", true, "json: parse error at line 1, column 1", ""},
      {"200 with a wrong type", 200, R"({"nodeId":1})", true,
       R"(json: member "nodeId" is a number, not a string)", ""},
      {"no result: the body is not read as JSON", 200, "not json", false, nullptr, ""},
      {"300 is an error", 300, "moved", true, "POST {url} -> 300: moved", ""},
      {"409 with the body as it came", 409, "{\"error\":\"exists\"}\n\tsecond line\n", true,
       "POST {url} -> 409: {\"error\":\"exists\"}\n\tsecond line\n", ""},
      {"500 without a body", 500, "", false, "POST {url} -> 500: ", ""},
  };
  for (const auto& c : cases) {
    HttpResponse answer;
    answer.status = c.status;
    answer.body = c.body;
    ASSERT_NO_FATAL_FAILURE(Serve(answer));
    const std::string url = server_->URL() + "/api/nodes/register";
    std::string id;
    const json::TextField fields[] = {{"nodeId", &id}};
    std::optional<std::span<const json::TextField>> result;
    if (c.with_result) result = fields;
    const json::Value payload = json::Value::object();
    const Status s = httpJSON("POST", url, &payload, "", result);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(s) << c.what << ": " << s.error().message();
      EXPECT_EQ(id, c.want_id) << c.what;
      continue;
    }
    ASSERT_FALSE(s) << c.what;
    std::string want = c.want_error;
    if (const size_t at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, url);
      EXPECT_EQ(s.error().message(), want) << c.what;
    } else {
      EXPECT_THAT(s.error().message(), HasSubstr(want)) << c.what;
    }
  }
}

// A server that sends without end is cut off at the bound, with a clear
// error, instead of filling the memory.
TEST_F(HttpJSONTest, BodyIsBounded) {
  HttpResponse endless;
  const std::string mebibyte(size_t{1} << 20, 'x');
  endless.next_chunk = [mebibyte, sent = size_t{0}]() mutable -> std::optional<std::string> {
    if (++sent > 65) return std::nullopt;
    return mebibyte;
  };
  ASSERT_NO_FATAL_FAILURE(Serve(endless));
  const std::string url = server_->URL() + "/api/auth/login";
  const Status s = httpJSON("POST", url, nullptr, "", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Post \"" + url + "\": response body larger than 67108864 bytes");
}

TEST_F(HttpJSONTest, NoAnswerIsTheClientsError) {
  HttpResponse dropped;
  dropped.drop = true;
  ASSERT_NO_FATAL_FAILURE(Serve(dropped));
  for (const std::string& url : {server_->URL() + "/api/auth/login",
                                 std::string("http://127.0.0.1:notaport/api/auth/login"),
                                 std::string("/api/auth/login")}) {
    const Status s = httpJSON("POST", url, nullptr, "", std::nullopt);
    ASSERT_FALSE(s) << url;
    EXPECT_THAT(s.error().message(), HasSubstr("Post \"" + url + "\": ")) << url;
  }
}

TEST_F(HttpJSONTest, SecretsAreNotShown) {
  HttpResponse refused;
  refused.status = 401;
  // The token and the password, raw and as JSON carried them.
  refused.body = R"(who? tok-s3cret p"w<s3cret {"password":"p\"w\u003cs3cret"})";
  ASSERT_NO_FATAL_FAILURE(Serve(refused));
  const std::string port = std::to_string(server_->port());
  const std::string secrets[] = {"p\"w<s3cret"};
  const Status s = httpJSON("POST", "http://owner:url-s3cret@127.0.0.1:" + port + "/x", nullptr,
                            "tok-s3cret", std::nullopt, secrets);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "POST http://owner:***@127.0.0.1:" + port +
                                     "/x -> 401: who? *** *** {\"password\":\"***\"}");

  // A one-letter password is masked where it stands as a value, and the
  // words around it stay readable.
  refused.body = R"(Unauthorized {"password":"a"} password=a&b=c)";
  ASSERT_NO_FATAL_FAILURE(Serve(refused));
  const std::string short_secret[] = {"a"};
  const Status s2 = httpJSON("POST", "http://127.0.0.1:" + std::to_string(server_->port()) + "/x",
                             nullptr, "", std::nullopt, short_secret);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "POST http://127.0.0.1:" + std::to_string(server_->port()) +
                                      "/x -> 401: Unauthorized {\"password\":\"***\"} password=***&b=c");
}

}  // namespace
}  // namespace talvoro::cmd
