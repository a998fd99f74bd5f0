// What the job runner, the chat proxy and the connection report to the
// node's recorder and its record of the work running now, through a real
// agent on the API server stand-in, the fake docker and a scripted chat
// backend.
#include "internal/agent/usage.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_test_util.h"
#include "tests/support/chat_backend.h"
#include "tests/support/eventually.h"
#include "tests/support/http_double.h"

namespace talvoro::agent {
namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
using td::Eventually;

// The recorder's stand-in: keeps every event.
class KeptEvents : public history::Recorder {
 public:
  // May be called from the agent's threads while the test reads, hence the lock.
  void Record(history::Event e) noexcept override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns copies, so a caller can walk them without the lock while more events arrive.
  std::vector<history::Event> Of(history::Kind kind) const {
    std::lock_guard lock(mu_);
    std::vector<history::Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<history::Event> events_;
};

// Falls back to a path relative to the working directory when the variable is unset.
std::string FakeDockerDir() {
  const char* bin = std::getenv("TALVORO_TEST_BIN_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/tests/fake-docker";
}

class WorkUsageTest : public testutil::JobAgentTest {
 protected:
  void SetUp() override {
    FirstOnPath(FakeDockerDir());
    StartServer("node-1", 4);
    node_ = std::make_shared<Node>(true);
    // Set before a test calls Connect, so that no end can come before the recorder is in place.
    node_->SetUsage(kept_, live_);
  }
  std::shared_ptr<KeptEvents> kept_ = std::make_shared<KeptEvents>();
  std::shared_ptr<history::Live> live_ = std::make_shared<history::Live>();
};

TEST_F(WorkUsageTest, EveryJobEndIsRecordedWithItsTimeInTheContainer) {
  Connect();
  // The sleep gives the container's time a known floor, checked below as 300 ms.
  Assign({{"id", "slow"}, {"type", "echo.v1"}, {"inputJson", {{"sleepSeconds", 0.3}}}});
  ASSERT_TRUE(Final("slow"));

  struct Case {
    const char* id;
    const char* type;
    json::Value input;
    bool ok;
    // Compared whole, so an empty one means that no reason may be recorded.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"done", "echo.v1", json::Value::object(), true, ""},
      // The worker's own words stay out of the history: its exit status only.
      {"worker", "echo.v1", {{"exitStatus", 3}, {"stderr", "input was: secret\n"}}, false,
       "exit status 3"},
      {"odd-type", "nope.v1", json::Value::object(), false, "unknown job type"},
  };
  // All are assigned before the first wait, so their ends may come in any order; the check below
  // looks each one up by its id.
  for (const auto& c : cases) Assign({{"id", c.id}, {"type", c.type}, {"inputJson", c.input}});
  for (const auto& c : cases) ASSERT_TRUE(Final(c.id)) << c.id;
  // The final message may arrive before its event is recorded, so the events are awaited too:
  // three cases and the slow job make 4.
  ASSERT_TRUE(Eventually([&] { return kept_->Of(history::Kind::kJob).size() == cases.size() + 1; }));
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& e : kept_->Of(history::Kind::kJob)) {
      if (e.subject != c.id) continue;
      found = true;
      EXPECT_EQ(e.ok, c.ok) << c.id;
      EXPECT_EQ(e.reason, c.reason) << c.id;
      EXPECT_EQ(e.detail, c.type) << c.id;
    }
    // Without this a missing event would pass, as the loop above would have compared nothing.
    EXPECT_TRUE(found) << c.id;
  }
  for (const auto& e : kept_->Of(history::Kind::kJob)) {
    if (e.subject == "slow") {
      // The cut to whole milliseconds cannot take a run of 0.3 s or more below 300.
      EXPECT_GE(e.duration.count(), 300);
    } else if (e.subject == "odd-type") {
      // No container ran, so the duration is still the zero that JobUsage starts from.
      EXPECT_EQ(e.duration.count(), 0);
    }
  }
}

TEST_F(WorkUsageTest, ChatsCountTheirTokensAndTheirEnd) {
  auto backend = td::HttpDouble::Start([](const td::HttpRequest&) {
    return td::chat::Streamed(td::chat::Split(td::chat::Answer({"a", "b", "c"}), 9));
  });
  ASSERT_TRUE(backend) << backend.error().message();
  cfg_->Realtime.BaseURL = (*backend)->URL();
  Connect();
  peer_->SendText(json::Write({{"type", "realtime.chat.request"},
                               {"requestId", "r-1"},
                               {"model", "m<1>"},
                               {"messages", json::Value::array()}}));
  ASSERT_TRUE(Eventually([&] { return kept_->Of(history::Kind::kChat).size() == 1; }));
  const auto e = kept_->Of(history::Kind::kChat)[0];
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.subject, "r-1");
  // The angle brackets must come through as they were sent.
  EXPECT_EQ(e.detail, "m<1>");
  // One for each of a, b and c; a reply without text is not counted.
  EXPECT_EQ(e.tokens, 3);
  // No wait is needed: ChatUsage closes the chat in the live record before it records the event
  // awaited above.
  const auto now = live_->Now();
  EXPECT_EQ(now.chats, 0);
  EXPECT_EQ(now.chat_tokens, 0);
}

TEST_F(WorkUsageTest, ALostConnectionIsRecordedOnce) {
  Connect();
  peer_->Drop();
  // The agent notices the drop some time after it happens, hence the wait.
  ASSERT_TRUE(Eventually([&] { return kept_->Of(history::Kind::kConnection).size() == 1; }));
  EXPECT_FALSE(kept_->Of(history::Kind::kConnection)[0].reason.empty());
}

}  // namespace
}  // namespace talvoro::agent
