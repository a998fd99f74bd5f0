// The capability report: modes, and the realtime models found by asking the
// backend.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/capabilities.h"
#include "tests/support/agent_test_util.h"
#include "tests/support/http_double.h"
#include "tests/support/secrets.h"

namespace talvoro::agent {
namespace {

namespace td = talvoro::testing;
using std::chrono::milliseconds;
using testutil::LogCapture;
using Modes = std::optional<std::vector<std::string>>;

// One value is both configured as the key and searched for in the captured log, so the checks that
// it never gets logged look for exactly what was sent.
const std::string kAPIKey(talvoro::testing::kRealtimeAPIKey);

// Comparing the dumped JSON keeps null and [] apart. Unset modes give "null" when a model is
// advertised, because the setting is passed through, but "[]" without models, where a new list is
// built.
TEST(AdvertisedModesTest, RealtimeOnlyWithModels) {
  const struct {
    const char* name;
    Modes modes;
    std::vector<std::string> models;
    const char* want;
  } cases[] = {
      {"no modes, models advertised", std::nullopt, {"m"}, "null"},
      {"modes kept as they are with models", Modes{{"realtime", "grid", "realtime"}}, {"m"},
       R"(["realtime","grid","realtime"])"},
      {"every realtime dropped without models", Modes{{"grid", "realtime", "realtime"}}, {},
       R"(["grid"])"},
      {"only exact realtime is dropped", Modes{{"Realtime", "realtime ", "grid"}}, {},
       R"(["Realtime","realtime ","grid"])"},
      {"no modes, no models", std::nullopt, {}, "[]"},
      {"nothing left", Modes{{"realtime"}}, {}, "[]"},
      {"empty list with models", Modes{std::vector<std::string>{}}, {"m"}, "[]"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Node.Modes = c.modes;
    EXPECT_EQ(advertisedModes(cfg, c.models).dump(), c.want) << c.name;
  }
}

// A realtime backend on loopback whose /models answer the test chooses.
class RealtimeTest : public ::testing::Test {
 protected:
  // Both modes are set so that losing "realtime" shows in the report. Realtime.Models stays unset,
  // which selects discovery unless a test fills it in.
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    cfg_.Node.Modes = std::vector<std::string>{"grid", "realtime"};
    cfg_.Realtime.Enabled = true;
    cfg_.Realtime.APIKey = kAPIKey;
  }

  // Starts the backend answering every request with `answer`; the base URL
  // ends in "/v1" as an OpenAI-style base does.
  void Serve(td::HttpResponse answer) {
    auto backend = td::HttpDouble::Start([answer](const td::HttpRequest&) { return answer; });
    ASSERT_TRUE(backend) << backend.error().message();
    // Replaces any backend of an earlier call, so Requests() holds only what came in since the
    // latest Serve.
    backend_ = std::move(*backend);
    cfg_.Realtime.BaseURL = backend_->URL() + "/v1";
  }

  static td::HttpResponse Answer(int status, std::string body) {
    td::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  // The report's two members that depend on the backend.
  std::pair<std::string, std::string> Report() {
    // Each call runs the detection afresh. With realtime enabled it asks the backend again, so
    // tests that count requests or log lines call this once per backend or capture.
    auto caps = DetectCapabilities(cfg_);
    return {caps["loadedModels"].dump(), caps["modes"].dump()};
  }

  // Declared first and so destroyed last: the backend is gone before the capture ends.
  LogCapture log_;
  config::Config cfg_;
  std::unique_ptr<td::HttpDouble> backend_;
};

TEST_F(RealtimeTest, ConfiguredModelsNeedABackendThatAnswers) {
  cfg_.Realtime.Models = std::vector<std::string>{"m1", "m2"};
  Serve(Answer(200, R"({"data":[{"id":"other"}]})"));

  // The configured list, not the backend's.
  EXPECT_EQ(Report(), std::make_pair(std::string(R"(["m1","m2"])"),
                                     std::string(R"(["grid","realtime"])")));
  // The configured branch still sends one request, as a probe. The target is the "/v1" of the base
  // URL plus "/models".
  auto requests = backend_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kAPIKey);
  // With configured models only a failed probe is logged; discovery also logs its success.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(RealtimeTest, ConfiguredModelsWithBackendDown) {
  cfg_.Realtime.Models = std::vector<std::string>{"m1"};
  // Started first so that the base URL names a real port, which the reset below then closes.
  Serve(Answer(200, R"({"data":[{"id":"m1"}]})"));
  backend_.reset();  // nobody listens on its port any more

  EXPECT_EQ(Report(), std::make_pair(std::string("[]"), std::string(R"(["grid"])")));
  auto lines = log_.Messages();
  ASSERT_EQ(lines.size(), 1u);
  // Only the two ends of the line are compared, since the text in the parentheses is the error's
  // own.
  const std::string head = "realtime: backend " + cfg_.Realtime.BaseURL + " unreachable (";
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — not advertising realtime")) << lines[0];
  EXPECT_EQ(log_.Text().find(kAPIKey), std::string::npos);
}

// In the expected log text "$" stands for the base URL, which is known only once the case's
// backend has started.
TEST_F(RealtimeTest, Discovery) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string api_key;
    const char* models;
    // The log line after "realtime: " and the base URL's part.
    std::string log;
  } cases[] = {
      {"ids in order, empty ones dropped", 200,
       R"({"object":"list","data":[{"id":"a"},{"id":""},{"id":"b"}]})", kAPIKey,
       R"(["a","b"])", "discovered 2 model(s) from $: [a b]"},
      {"no key, no Authorization", 200, R"({"data":[{"id":"a"}]})", "", R"(["a"])",
       "discovered 1 model(s) from $: [a]"},
      {"status 404", 404, R"({"data":[{"id":"a"}]})", kAPIKey, "[]",
       "model discovery from $ failed (models endpoint returned 404) — not advertising realtime"},
      {"status 201", 201, R"({"data":[{"id":"a"}]})", kAPIKey, "[]",
       "model discovery from $ failed (models endpoint returned 201) — not advertising realtime"},
      {"empty data", 200, R"({"data":[]})", kAPIKey, "[]",
       "model discovery from $ failed (no models reported) — not advertising realtime"},
      {"not JSON", 200, "<html>", kAPIKey, "[]", "model discovery from $ failed (json: "},
      // The backend's ids are advertised as they are, but logged on one line.
      {"control characters in ids", 200,
       R"({"data":[{"id":"a\n2026/01/01 00:00:00 forged"},{"id":"b\u001b[0m"}]})", kAPIKey,
       R"(["a\n2026/01/01 00:00:00 forged","b\u001b[0m"])",
       "discovered 2 model(s) from $: [a\\n2026/01/01 00:00:00 forged b\\x1b[0m]"},
  };
  for (const auto& c : cases) {
    // Takes the output over from log_ so that each case counts its own lines. Its destructor sets
    // the output to descriptor 2, not back to log_, so log_ is of no use in this test.
    LogCapture log;
    cfg_.Realtime.APIKey = c.api_key;
    Serve(Answer(c.status, c.body));
    EXPECT_EQ(Report().first, c.models) << c.name;

    std::string want = "realtime: " + c.log;
    // Replaces the first "$" only, so every log entry in the table needs exactly one; without any,
    // find returns npos and replace throws.
    want.replace(want.find('$'), 1, cfg_.Realtime.BaseURL);
    auto lines = log.Messages();
    // Also holds for the id with a line feed, which is logged as a backslash and an "n" and so
    // cannot start a second line.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Compared as a prefix because the "not JSON" entry stops at "(json: ", before the parser's
    // own wording.
    EXPECT_EQ(lines[0].substr(0, want.size()), want) << c.name;
    EXPECT_EQ(log.Text().find(kAPIKey), std::string::npos) << c.name;

    auto requests = backend_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].Header("Authorization").has_value(), !c.api_key.empty()) << c.name;
  }
}

// The second report shows that a failed discovery is not remembered: once a backend answers, the
// model and the "realtime" mode are both back.
TEST_F(RealtimeTest, ModesWithoutDiscoveredModels) {
  Serve(Answer(500, ""));
  EXPECT_EQ(Report(), std::make_pair(std::string("[]"), std::string(R"(["grid"])")));
  Serve(Answer(200, R"({"data":[{"id":"a"}]})"));
  EXPECT_EQ(Report(), std::make_pair(std::string(R"(["a"])"),
                                     std::string(R"(["grid","realtime"])")));
}

TEST_F(RealtimeTest, SlowBackendTimesOut) {
  auto answer = Answer(200, R"({"data":[{"id":"a"}]})");
  // Longer than the 4-second time-out given in capabilities.h. Status and body would pass, so the
  // delay alone makes the discovery fail.
  answer.delay = std::chrono::seconds(5);
  Serve(answer);
  EXPECT_EQ(Report().first, "[]");
  auto lines = log_.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("realtime: model discovery from " + cfg_.Realtime.BaseURL + " failed (", 0),
            0u)
      << lines[0];
}

TEST_F(RealtimeTest, UnusableBaseURLIsAFailedDiscovery) {
  // An empty base, one without a scheme, an unclosed IPv6 bracket and a scheme other than HTTP. No
  // backend is started, and each must end as a logged failure with an empty list.
  for (const char* base : {"", "not a url", "http://[::1", "ftp://127.0.0.1:1"}) {
    LogCapture log;
    cfg_.Realtime.BaseURL = base;
    EXPECT_EQ(Report().first, "[]") << base;
    auto lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u) << base;
    // The base is logged as configured; for the empty one the expected text has two blanks in a
    // row, "from  failed (".
    EXPECT_EQ(lines[0].rfind(std::string("realtime: model discovery from ") + base + " failed (", 0),
              0u)
        << lines[0];
  }
}

// Models are configured and a backend is ready, so only the Enabled flag can explain the empty
// list. It is tested before either branch, hence no request and no log line, and "realtime" is
// dropped from the modes as for any empty list.
TEST_F(RealtimeTest, DisabledAsksNobody) {
  cfg_.Realtime.Enabled = false;
  cfg_.Realtime.Models = std::vector<std::string>{"m1"};
  Serve(Answer(200, R"({"data":[{"id":"a"}]})"));
  EXPECT_EQ(Report(), std::make_pair(std::string("[]"), std::string(R"(["grid"])")));
  EXPECT_TRUE(backend_->Requests().empty());
  EXPECT_TRUE(log_.Messages().empty());
}

}  // namespace
}  // namespace talvoro::agent
