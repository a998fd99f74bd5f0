// The owner's page's routes: the page and its files with their headers,
// /usage.json from a real store, its days parameter, and the routes absent
// without a page.
#include "cmd/talvoro-node/owner_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-node/status_routes.h"
#include "tests/support/temp_dir.h"

namespace talvoro::cmd {
namespace {

status::Request Get(std::string path, std::string query = {}) {
  status::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.peer = "127.0.0.1";
  r.loopback_peer = true;
  return r;
}

std::string Header(const status::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "(none)";
}

struct PageFixture {
  testing::TempDir dir;
  std::shared_ptr<history::Writer> writer;
  std::shared_ptr<history::Live> live = std::make_shared<history::Live>();
  StatusRoutes routes;
  PageFixture() {
    auto [path, w] = OpenUsageHistory((dir.path() / "work").string());
    EXPECT_FALSE(path.empty());
    writer = w;
    routes.node = std::make_shared<agent::Node>(true);
    routes.page = std::make_shared<const OwnerPage>(path, writer, live);
  }
};

TEST(OwnerPageTest, PageAndFilesCarryTheirHeaders) {
  PageFixture f;
  const struct {
    const char* path;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "no-cache"},
      {"/owner.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/owner.css", "text/css; charset=utf-8", "no-cache"},
      {"/owner.svg", "image/svg+xml", "no-cache"},
      {"/usage.json", "application/json", "no-store"},
  };
  for (const auto& c : cases) {
    const auto r = AnswerStatus(Get(c.path), f.routes);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(Header(r, "Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff") << c.path;
    const std::string csp = Header(r, "Content-Security-Policy");
    EXPECT_EQ(csp.rfind("default-src 'self';", 0), 0u) << c.path << ": " << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  }
  // The state the page reads is never cached either.
  const auto st = AnswerStatus(Get("/status.json"), f.routes);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(Header(st, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(st, "X-Content-Type-Options"), "nosniff");
  // The page names its script by a route and carries none inline.
  const std::string html = AnswerStatus(Get("/"), f.routes).body;
  EXPECT_NE(html.find("<script src=\"/owner.js\""), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("onclick"), std::string::npos);
  // Data goes in as text only.
  const std::string js = AnswerStatus(Get("/owner.js"), f.routes).body;
  EXPECT_EQ(js.find("innerHTML"), std::string::npos);
  EXPECT_EQ(js.find("insertAdjacentHTML"), std::string::npos);
}

TEST(OwnerPageTest, UsageFromTheStoreAndTheChatsNow) {
  PageFixture f;
  history::Event e;
  e.kind = history::Kind::kJob;
  e.ok = true;
  e.subject = "<img src=x onerror=alert(1)>";
  e.detail = "echo.v1";
  e.duration = std::chrono::milliseconds(7200000);
  f.writer->Record(e);
  f.writer->Flush();
  f.live->ChatOpened();
  f.live->ChatTokens(5);

  const auto r = AnswerStatus(Get("/usage.json", "days=3"), f.routes);
  ASSERT_EQ(r.status, 200) << r.body;
  // No markup character of the server's text reaches the answer as such.
  EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
  const auto v = nlohmann::json::parse(r.body);
  EXPECT_EQ(v["summary"]["today"]["jobsCompleted"], 1);
  EXPECT_DOUBLE_EQ(v["summary"]["sinceStart"]["containerHours"].get<double>(), 2.0);
  ASSERT_EQ(v["events"].size(), 1u);
  EXPECT_EQ(v["events"][0]["subject"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(v["now"]["chats"], 1);
  EXPECT_EQ(v["now"]["chatTokens"], 5);
  EXPECT_EQ(v["history"]["on"], true);
  EXPECT_EQ(v["history"]["dropped"], 0);
  f.live->ChatClosed(5);
}

TEST(OwnerPageTest, DaysMustBeAWholeNumberInRange) {
  PageFixture f;
  const struct {
    const char* query;
    int status;
  } cases[] = {
      {"", 200},         {"days=1", 200},    {"days=3660", 200}, {"x=1&days=30", 200},
      {"days=0", 400},   {"days=3661", 400}, {"days=-1", 400},   {"days=7x", 400},
      {"days=", 400},    {"days", 400},      {"days=1e3", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerStatus(Get("/usage.json", c.query), f.routes).status, c.status) << c.query;
  }
}

TEST(OwnerPageTest, NoPageNoRoutes) {
  StatusRoutes routes;
  routes.node = std::make_shared<agent::Node>(true);
  for (const char* path : {"/", "/owner.js", "/owner.css", "/owner.svg", "/usage.json"}) {
    EXPECT_EQ(AnswerStatus(Get(path), routes).status, 404) << path;
  }
}

TEST(OwnerPageTest, AHistoryThatCannotBeOpenedIsOneLogLineAndNoStore) {
  testing::TempDir dir;
  const auto file = dir.path() / "file";
  { std::ofstream(file.string()) << "x"; }
  // A working directory below a file cannot be made.
  auto [path, writer] = OpenUsageHistory((file / "work").string());
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(writer, nullptr);
}

}  // namespace
}  // namespace talvoro::cmd
