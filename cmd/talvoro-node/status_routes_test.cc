#include "cmd/talvoro-node/status_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/json/json.h"
#include "tests/support/temp_dir.h"

namespace talvoro::cmd {
namespace {

StatusRoutes NodeOnly(std::chrono::seconds wedged) {
  StatusRoutes routes;
  routes.node = std::make_shared<agent::Node>(true);
  routes.wedged = wedged;
  return routes;
}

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
  const StatusRoutes routes = NodeOnly(std::chrono::seconds(60));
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
  const StatusRoutes routes = NodeOnly(std::chrono::seconds(0));
  const auto got = AnswerStatus(Req("GET", "/healthz"), routes);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body.rfind("main loop silent for ", 0), 0u) << got.body;
}

// The routes with the owner's parts: a pause state, the owner's pause kept
// in a folder of the test's own, an endpoint bound at 127.0.0.1:9464, and
// an action token when the case gives one.
class OwnerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(""); }

  void Make(const std::string& token) {
    config::Config cfg;
    cfg.Node.APIURL = "http://127.0.0.1:1";
    cfg.Node.NodeKey = "node-key-secret";
    cfg.Realtime.APIKey = "backend-key-secret";
    cfg.Owner.ActionToken = token;
    cfg.Owner.Schedule.push_back({{1, 2}, 22 * 60, 7 * 60});
    live_ = std::make_shared<config::Live>(std::make_shared<const config::Config>(cfg));
    pause_ = std::make_shared<agent::PauseState>();
    owner_ = std::make_shared<OwnerPause>((dir_.path() / kOwnerPauseFile).string(), *pause_);
    auto endpoint = std::make_shared<EndpointAddress>();
    endpoint->Set(bound_ip_, 9464);
    routes_ = StatusRoutes{node_, std::chrono::seconds(60), pause_, owner_, live_, endpoint,
                           std::make_shared<ConnectionNotes>()};
    if (!page_) {
      auto [path, writer] = OpenUsageHistory((dir_.path() / "work").string());
      page_ = std::make_shared<const OwnerPage>(path, writer, std::make_shared<history::Live>());
    }
    routes_.page = page_;
  }

  static status::Request Get(const char* path, const char* host) {
    status::Request r = Req("GET", path);
    if (host) r.headers.emplace_back("host", host);
    return r;
  }

  static status::Request Action(const char* path, const char* peer, const char* host,
                                const char* action, const char* auth) {
    status::Request r;
    r.method = "POST";
    r.path = path;
    r.peer = peer;
    r.loopback_peer = std::string(peer).rfind("127.", 0) == 0 || std::string(peer) == "::1";
    if (host) r.headers.emplace_back("host", host);
    if (action) r.headers.emplace_back("x-talvoro-action", action);
    if (auth) r.headers.emplace_back("authorization", auth);
    return r;
  }

  testing::TempDir dir_;
  std::string bound_ip_ = "127.0.0.1";
  std::shared_ptr<agent::Node> node_ = std::make_shared<agent::Node>(true);
  std::shared_ptr<config::Live> live_;
  std::shared_ptr<agent::PauseState> pause_;
  std::shared_ptr<OwnerPause> owner_;
  std::shared_ptr<const OwnerPage> page_;
  StatusRoutes routes_;
};

TEST_F(OwnerRoutesTest, ActionRules) {
  struct Case {
    const char* peer;
    const char* host;    // nullptr: no header
    const char* action;  // X-Talvoro-Action
    const char* auth;    // Authorization
    const char* token;   // owner.actionToken
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:9464", "1", nullptr, "", 200},
      {"127.0.0.1", "localhost:9464", "1", nullptr, "", 200},
      {"127.0.0.1", "LOCALHOST:9464", "1", nullptr, "", 200},
      {"127.0.0.1", "127.0.0.1:9464", nullptr, nullptr, "", 403},  // no header
      {"127.0.0.1", "127.0.0.1:9464", "0", nullptr, "", 403},
      {"127.0.0.1", nullptr, "1", nullptr, "", 403},                // no Host
      {"127.0.0.1", "evil.example:9464", "1", nullptr, "", 403},   // rebinding
      {"127.0.0.1", "127.0.0.1:9465", "1", nullptr, "", 403},
      {"127.0.0.1", "localhost", "1", nullptr, "", 403},
      {"192.0.2.7", "127.0.0.1:9464", "1", nullptr, "", 403},     // no token configured
      {"192.0.2.7", "127.0.0.1:9464", "1", "Bearer ", "", 403},
      {"192.0.2.7", nullptr, nullptr, nullptr, "tok", 403},        // token not sent
      {"192.0.2.7", nullptr, nullptr, "Bearer nope", "tok", 403},
      {"192.0.2.7", nullptr, nullptr, "Bearer tok2", "tok", 403},
      {"192.0.2.7", nullptr, nullptr, "Basic tok", "tok", 403},
      {"192.0.2.7", nullptr, nullptr, "Bearer tok", "tok", 200},
      {"192.0.2.7", nullptr, nullptr, "bearer tok", "tok", 200},
  };
  for (const auto& c : cases) {
    Make(c.token);
    const std::string what = std::string(c.peer) + " host=" + (c.host ? c.host : "-") +
                             " action=" + (c.action ? c.action : "-") +
                             " auth=" + (c.auth ? c.auth : "-") + " token=" + c.token;
    const auto paused = AnswerStatus(Action("/pause", c.peer, c.host, c.action, c.auth), routes_);
    EXPECT_EQ(paused.status, c.status) << what << ": " << paused.body;
    EXPECT_EQ(paused.content_type, "application/json") << what;
    // Nothing changes on a refusal.
    EXPECT_EQ(pause_->paused(), c.status == 200) << what;
    EXPECT_EQ(std::filesystem::exists(dir_.path() / kOwnerPauseFile), c.status == 200) << what;
    if (c.status != 200) continue;
    const auto resumed =
        AnswerStatus(Action("/resume", c.peer, c.host, c.action, c.auth), routes_);
    EXPECT_EQ(resumed.status, 200) << what;
    EXPECT_FALSE(pause_->paused()) << what;
    std::filesystem::remove(dir_.path() / kOwnerPauseFile);
  }
}

TEST_F(OwnerRoutesTest, AWildcardEndpointTakesItsLoopbackNames) {
  bound_ip_ = "0.0.0.0";
  Make("");
  for (const char* host : {"127.0.0.1:9464", "localhost:9464", "0.0.0.0:9464"}) {
    const auto got = AnswerStatus(Action("/pause", "127.0.0.1", host, "1", nullptr), routes_);
    EXPECT_EQ(got.status, 200) << host;
  }
  const auto other = AnswerStatus(Action("/pause", "127.0.0.1", "192.0.2.1:9464", "1", nullptr),
                                  routes_);
  EXPECT_EQ(other.status, 403);
}

// On a loopback endpoint the owner's reads (the page, its assets, the state
// and the history) are answered only under a Host naming the endpoint, as
// the actions are: a page whose name was rebound to 127.0.0.1 reads
// nothing. The probes and the metrics answer any Host as before.
TEST_F(OwnerRoutesTest, OwnersReadsOnALoopbackEndpointNeedItsHost) {
  const char* const owners[] = {"/", "/owner.js", "/owner.css", "/owner.svg", "/usage.json",
                                "/status.json"};
  const struct {
    const char* host;  // nullptr: no header
    int status;
  } cases[] = {
      {"127.0.0.1:9464", 200}, {"localhost:9464", 200},    {"LOCALHOST:9464", 200},
      {"[::1]:9464", 200},     {"evil.example:9464", 403}, {"evil.example", 403},
      {"127.0.0.1:9465", 403}, {"localhost", 403},         {"127.0.0.1", 403},
      {"", 403},               {nullptr, 403},
  };
  for (const auto& c : cases) {
    const std::string host = c.host ? c.host : "(none)";
    for (const char* path : owners) {
      const auto got = AnswerStatus(Get(path, c.host), routes_);
      EXPECT_EQ(got.status, c.status) << path << " host=" << host;
      if (c.status == 403) {
        EXPECT_EQ(got.content_type, "text/plain; charset=utf-8") << path;
        EXPECT_EQ(got.body, "forbidden: the Host header does not name this endpoint\n") << path;
      }
    }
    // Probes and scrapers may use any name.
    const auto metrics = AnswerStatus(Get("/metrics", c.host), routes_);
    EXPECT_EQ(metrics.status, 200) << host;
    EXPECT_EQ(metrics.body.rfind("# HELP", 0), 0u) << host;
    EXPECT_EQ(AnswerStatus(Get("/healthz", c.host), routes_).body, "ok\n") << host;
    EXPECT_EQ(AnswerStatus(Get("/readyz", c.host), routes_).status, 503) << host;
  }
  // Other methods are answered as before, whatever the Host.
  auto post = Get("/status.json", "evil.example:9464");
  post.method = "POST";
  EXPECT_EQ(AnswerStatus(post, routes_).status, 405);
}

// An endpoint on another address than loopback is for whoever reaches it:
// its reads answer any Host, as they always did.
TEST_F(OwnerRoutesTest, OwnersReadsOnAWildcardEndpointAnswerAnyHost) {
  for (const char* ip : {"0.0.0.0", "192.0.2.1"}) {
    bound_ip_ = ip;
    Make("");
    for (const char* host : {"evil.example:9464", "localhost:9464"}) {
      EXPECT_EQ(AnswerStatus(Get("/status.json", host), routes_).status, 200) << ip << " " << host;
      EXPECT_EQ(AnswerStatus(Get("/", host), routes_).status, 200) << ip << " " << host;
    }
    EXPECT_EQ(AnswerStatus(Get("/usage.json", nullptr), routes_).status, 200) << ip;
  }
}

TEST_F(OwnerRoutesTest, MethodsOfTheActionsAndTheStatus) {
  EXPECT_EQ(AnswerStatus(Req("GET", "/pause"), routes_).status, 405);
  EXPECT_EQ(Allow(AnswerStatus(Req("GET", "/resume"), routes_)), "POST");
  EXPECT_EQ(Allow(AnswerStatus(Req("POST", "/status.json"), routes_)), "GET");
  EXPECT_FALSE(pause_->paused());
}

// What /status.json and /readyz say of a paused node, and what it never
// shows.
TEST_F(OwnerRoutesTest, StatusOfAPausedNode) {
  Make("action-token-secret");
  pause_->SetPauseReason(agent::PauseSource::kSchedule,
                         agent::PauseReason{"paused: schedule (until Mon 22:00)",
                                            std::chrono::system_clock::from_time_t(1800000000)});
  ASSERT_EQ(AnswerStatus(Action("/pause", "127.0.0.1", "127.0.0.1:9464", "1", nullptr), routes_)
                .status,
            200);
  ASSERT_TRUE(node_->ClaimJob("j1", "echo"));

  const auto ready = AnswerStatus(Req("GET", "/readyz"), routes_);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "paused by the owner\n");  // the owner's wins

  const auto got = AnswerStatus(Get("/status.json", "127.0.0.1:9464"), routes_);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  for (const char* secret : {"node-key-secret", "backend-key-secret", "action-token-secret"}) {
    EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;
  }
  const auto doc = json::ParseObject(got.body);
  ASSERT_TRUE(doc) << got.body;
  EXPECT_EQ((*doc)["paused"], true);
  EXPECT_EQ((*doc)["pause"]["reason"], "paused by the owner");
  ASSERT_EQ((*doc)["pause"]["reasons"].size(), 2u) << got.body;
  EXPECT_EQ((*doc)["pause"]["reasons"][0]["source"], "owner");
  EXPECT_EQ((*doc)["pause"]["reasons"][1]["source"], "schedule");
  EXPECT_EQ((*doc)["pause"]["reasons"][1]["until"], "2027-01-15T08:00:00Z");
  EXPECT_EQ((*doc)["connection"]["connected"], false);
  EXPECT_EQ((*doc)["connection"]["server"], "ws://127.0.0.1:1/ws/nodes");
  ASSERT_EQ((*doc)["jobs"].size(), 1u);
  EXPECT_EQ((*doc)["jobs"][0]["id"], "j1");
  EXPECT_EQ((*doc)["jobs"][0]["type"], "echo");
  EXPECT_EQ((*doc)["chats"]["open"], 0);
  EXPECT_EQ((*doc)["limits"]["maxConcurrentJobs"], 0);
  EXPECT_EQ((*doc)["owner"]["schedule"][0]["days"], (json::Value{"mon", "tue"}));
  EXPECT_EQ((*doc)["owner"]["schedule"][0]["from"], "22:00");
  EXPECT_EQ((*doc)["owner"]["schedule"][0]["to"], "07:00");
  EXPECT_EQ((*doc)["owner"]["actionTokenSet"], true);
  node_->DropJob("j1");
}

TEST_F(OwnerRoutesTest, TheServersAddressIsShownWithoutItsPassword) {
  struct Case {
    const char* api_url;
    const char* shown;
  };
  for (const Case& c : {
           Case{"http://owner:pass-secret@127.0.0.1:1", "ws://owner:***@127.0.0.1:1/ws/nodes"},
           Case{"https://owner:pass-secret@api.example:8443/base",
                "wss://owner:***@api.example:8443/base/ws/nodes"},
           Case{"http://owner@127.0.0.1:1", "ws://owner@127.0.0.1:1/ws/nodes"},
           Case{"http://127.0.0.1:1/a@b", "ws://127.0.0.1:1/a@b/ws/nodes"},
       }) {
    SCOPED_TRACE(c.api_url);
    config::Config cfg;
    cfg.Node.APIURL = c.api_url;
    live_ = std::make_shared<config::Live>(std::make_shared<const config::Config>(cfg));
    routes_.config = live_;
    const auto got = AnswerStatus(Get("/status.json", "127.0.0.1:9464"), routes_);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body.find("pass-secret"), std::string::npos);
    const auto doc = json::ParseObject(got.body);
    ASSERT_TRUE(doc) << got.body;
    EXPECT_EQ((*doc)["connection"]["server"], c.shown);
  }
}

}  // namespace
}  // namespace talvoro::cmd
