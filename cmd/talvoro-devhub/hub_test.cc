// The hub as its clients meet it: HTTP sign-in and registration, the control
// channel with the node's own WebSocket client, and the admin interface.

#include "cmd/talvoro-devhub/hub.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"
#include "internal/ws/websocket.h"
#include "tests/support/secrets.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace talvoro::devhub {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::TempDir;
using nlohmann::json;
using testing::LineStream;
using testing::PostJSON;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace fs = std::filesystem;

constexpr const char* kEmail = "owner@example.net";
const std::string kPassword(talvoro::testing::kOwnerPassword);

// Text that is not JSON gives a discarded value instead of an exception, so comparing it with an
// expected value simply fails.
json Parse(const std::string& text) { return json::parse(text, nullptr, false); }

// Reads the next message, giving up (and closing) after timeout so that a
// hub that stays silent fails the test instead of hanging it.
Result<ws::Message> ReadWithin(const std::shared_ptr<ws::Conn>& conn,
                               std::chrono::milliseconds timeout = 10s) {
  // Read blocks, so it runs on a thread of its own; the lambda's copy of the pointer keeps the
  // connection alive meanwhile.
  auto pending = std::async(std::launch::async, [conn] { return conn->Read(); });
  if (pending.wait_for(timeout) == std::future_status::timeout) {
    // Closing makes the blocked Read return. Without it the function could not return either,
    // because the destructor of a future from std::async waits for its task.
    conn->Close();
    pending.wait();
    return Fail("no message within the time-out");
  }
  return pending.get();
}

// After a failed read the result is a null value, so the caller's own comparison fails as well and
// the test goes on.
json ReadJSON(const std::shared_ptr<ws::Conn>& conn) {
  Result<ws::Message> m = ReadWithin(conn);
  if (!m) {
    ADD_FAILURE() << "read: " << m.error().message();
    return json();
  }
  return Parse(m->data);
}

// Tests also pass wrong or empty credentials here to build greetings that must be refused, or to
// get at the capabilities for comparison.
json Hello(const std::string& id, const std::string& key) {
  return {{"type", "node.hello"},
          {"nodeId", id},
          {"nodeKey", key},
          {"agentVersion", "0.1.0"},
          {"capabilities",
           {{"os", "linux"}, {"arch", "amd64"}, {"cpuCores", 4}, {"loadedModels", {"m1"}}}}};
}

// Polls until pred holds for GET target's JSON answer; generous, so that a
// loaded machine does not fail the test.
template <typename Pred>
bool EventuallyAnswers(int port, const std::string& target, Pred pred) {
  return talvoro::testing::Eventually(
      [&] {
        // The status is tested first, so pred is not asked about an error answer.
        const Reply r = testing::Get(port, target);
        return r.status == 200 && pred(Parse(r.body));
      },
      10s);
}

// Gives each test a running hub on a free port, with a state file in a directory of its own. The
// helpers build on one another: Register signs in first, and Online takes what Register returned,
// dials and greets.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  HubOptions Options() const {
    HubOptions o;
    o.listen = "127.0.0.1:0";
    o.account = {kEmail, kPassword};
    o.state_path = (dir_.path() / "state.json").string();
    return o;
  }

  // The old hub is gone before the new one opens the same state file. The port changes with each
  // start, so tests must ask port() again, and connections made earlier do not carry over.
  void Restart(HubOptions options) {
    hub_.reset();
    auto started = testing::Running<Hub>::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    hub_ = std::move(*started);
  }
  void Restart() { Restart(Options()); }

  int port() const { return hub_->port(); }

  // Every call signs in anew. A missing token comes back as an empty string after a recorded
  // failure.
  std::string SignIn() {
    const Reply r = PostJSON(port(), "/api/auth/login",
                             json{{"email", kEmail}, {"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    const std::string token = Parse(r.body).value("accessToken", "");
    if (!token.empty()) talvoro::testing::RegisterSecret("access token", token);
    return token;
  }

  // Returns the id and the key as the hub issued them; the key is needed for every later greeting,
  // so tests keep the result.
  Registration Register(const std::string& name = "node-under-test") {
    const Reply r = PostJSON(port(), "/api/nodes/register",
                             json{{"name", name}, {"supportedJobTypes", {"echo.v1"}}}.dump(),
                             {{"Authorization", "Bearer " + SignIn()}});
    EXPECT_EQ(r.status, 201) << r.body << r.error;
    const json answer = Parse(r.body);
    const std::string key = answer.value("nodeKey", "");
    if (!key.empty()) talvoro::testing::RegisterSecret("node key", key);
    return {answer.value("nodeId", ""), key};
  }

  // ASSERT macros need a void function, so a failure here is recorded with EXPECT and reported as
  // nullptr. Callers must check the pointer before using it.
  std::shared_ptr<ws::Conn> Dial() {
    auto conn = ws::Dial("ws://127.0.0.1:" + std::to_string(port()) + "/ws/nodes", 10s);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // A connection that greeted and got hello.ok.
  std::shared_ptr<ws::Conn> Online(const Registration& node) {
    auto conn = Dial();
    if (!conn) return nullptr;
    // Reading hello.ok here leaves the connection with no unread answer, so the next message a
    // test reads is the one it caused.
    EXPECT_TRUE(conn->WriteText(Hello(node.node_id, node.node_key).dump() + "\n"));
    EXPECT_EQ(ReadJSON(conn), json({{"type", "hello.ok"}}));
    return conn;
  }

  // what is put into the target unchanged and may carry a query, as in "chats?format=text".
  std::unique_ptr<LineStream> Push(const std::string& node_id, const std::string& what,
                                   const json& body) {
    auto s = LineStream::Open(port(), http::verb::post, "/admin/nodes/" + node_id + "/" + what,
                              body.dump());
    EXPECT_EQ(s->status(), 200);
    return s;
  }

  // Declared before hub_ and so destroyed after it: the directory stays in place until the hub has
  // gone.
  TempDir dir_;
  std::unique_ptr<testing::Running<Hub>> hub_;
};

TEST_F(HubTest, SignInChecksTheAccount) {
  // The email is compared without regard to letter case, the password exactly: one added space is
  // enough for 401. The 400 cases are a missing member, a member of the wrong type, broken JSON
  // and JSON that is not an object.
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {json{{"email", kEmail}, {"password", kPassword}}.dump(), 200},
      {json{{"email", "OWNER@Example.NET"}, {"password", kPassword}}.dump(), 200},
      {json{{"email", kEmail}, {"password", kPassword + " "}}.dump(), 401},
      {json{{"email", "other@example.net"}, {"password", kPassword}}.dump(), 401},
      {json{{"email", kEmail}}.dump(), 400},
      {json{{"email", kEmail}, {"password", 5}}.dump(), 400},
      {"{\"email\":", 400},
      {"[]", 400},
  };
  for (const auto& c : cases) {
    const Reply r = PostJSON(port(), "/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 200) {
      EXPECT_THAT(Parse(r.body).value("accessToken", ""), MatchesRegex("[0-9a-f]{64}"));
    }
  }
  // A known path with the wrong method, an unknown path, and the control channel asked for without
  // a WebSocket upgrade each have a status of their own.
  EXPECT_EQ(testing::Get(port(), "/api/auth/login").status, 405);
  EXPECT_EQ(testing::Get(port(), "/no/such/path").status, 404);
  EXPECT_EQ(testing::Get(port(), "/ws/nodes").status, 426);
}

TEST_F(HubTest, RegistrationNeedsATokenAndIssuesAnIdAndARandomKey) {
  const std::string token = SignIn();
  const std::string good = json{{"name", "n"}, {"supportedJobTypes", {"echo.v1"}}}.dump();
  // The 401 cases all carry a good body and the 400 cases a good token, so each row can fail for
  // one reason only. "Basic " shows that the right token under another scheme does not count.
  const struct {
    std::string authorization;
    std::string body;
    int status;
  } refused[] = {
      {"", good, 401},
      {"Bearer " + token + "x", good, 401},
      {"Basic " + token, good, 401},
      {"Bearer ", good, 401},
      {"Bearer " + token, json{{"name", 7}}.dump(), 400},
      {"Bearer " + token, json{{"name", "n"}, {"supportedJobTypes", {1}}}.dump(), 400},
      {"Bearer " + token, "name=n", 400},
  };
  for (const auto& c : refused) {
    testing::Headers headers;
    // An empty entry stands for a request without the header, which differs from the "Bearer "
    // row, where the header is there but the token is not.
    if (!c.authorization.empty()) headers.push_back({"Authorization", c.authorization});
    const Reply r = PostJSON(port(), "/api/nodes/register", c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.authorization << " " << c.body << " -> " << r.body;
  }

  // Two registrations: each gets its own id and key (the scheme's letter
  // case does not matter).
  std::vector<json> answers;
  for (const char* scheme : {"Bearer ", "bearer "}) {
    const Reply r = PostJSON(port(), "/api/nodes/register", good, {{"Authorization", scheme + token}});
    ASSERT_EQ(r.status, 201) << r.body;
    answers.push_back(Parse(r.body));
    talvoro::testing::RegisterSecret("node key", answers.back().value("nodeKey", "no key given"));
    EXPECT_THAT(answers.back().value("nodeId", ""), MatchesRegex("node-[0-9a-f]{16}"));
    EXPECT_THAT(answers.back().value("nodeKey", ""), MatchesRegex("[0-9a-f]{64}"));
  }
  // The two requests had the same name and the same token, so neither decides the id or the key.
  EXPECT_NE(answers[0]["nodeId"], answers[1]["nodeId"]);
  EXPECT_NE(answers[0]["nodeKey"], answers[1]["nodeKey"]);
}

TEST_F(HubTest, GreetingIsAnsweredAndHeartbeatsAndCapabilitiesAreRecorded) {
  const Registration node = Register("bench-1");
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText(Hello(node.node_id, node.node_key).dump() + "\n"));
  // Exactly as the node's own writer would put it.
  Result<ws::Message> ok = ReadWithin(conn);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->binary);
  // The raw text is compared, not the parsed JSON, to pin down the compact form and the one line
  // feed at the end.
  EXPECT_EQ(ok->data, "{\"type\":\"hello.ok\"}\n");

  // The loads are zero on purpose: a zero is a reading and must show up in the list like any other
  // value.
  const json heartbeat = {{"type", "node.heartbeat"},
                          {"nodeId", node.node_id},
                          {"metrics", {{"cpuLoad", 0}, {"ramUsedMb", 0}}}};
  ASSERT_TRUE(conn->WriteText(heartbeat.dump() + "\n"));
  // The hub does not answer a heartbeat, so the test can only poll until it shows. The size is
  // checked before element 0 is read because the list may still be empty.
  ASSERT_TRUE(EventuallyAnswers(port(), "/admin/nodes", [&](const json& j) {
    return j["nodes"].size() == 1 && j["nodes"][0]["heartbeats"] == 1;
  }));
  const json listed = Parse(testing::Get(port(), "/admin/nodes").body)["nodes"][0];
  EXPECT_EQ(listed["nodeId"], node.node_id);
  EXPECT_EQ(listed["name"], "bench-1");
  EXPECT_EQ(listed["agentVersion"], "0.1.0");
  EXPECT_EQ(listed["capabilities"], Hello("", "")["capabilities"]);
  EXPECT_EQ(listed["metrics"], heartbeat["metrics"]);
  EXPECT_TRUE(listed["lastHeartbeatAt"].is_string());
  // Searches the whole entry, so the key may not turn up under any member name.
  EXPECT_THAT(listed.dump(), Not(HasSubstr(node.node_key)));
}

TEST_F(HubTest, GreetingIsRefusedWithAReasonAndTheConnectionClosed) {
  const Registration node = Register();
  // One greeting lacks the key altogether and the other has a number in its place; both must get
  // the same reason.
  json no_key = Hello(node.node_id, "");
  no_key.erase("nodeKey");
  json numeric_key = Hello(node.node_id, "");
  numeric_key["nodeKey"] = 12;
  // The rows go through the checks in turn: not a message, not a greeting, incomplete, wrong
  // credentials. An unknown id and a wrong key share one reason, so the refusal does not tell
  // which ids exist. The last two keys are one character too long and one too short.
  const struct {
    std::string first_message;
    std::string reason;
  } cases[] = {
      {"not json at all", "malformed message"},
      {"[1,2]", "malformed message"},
      {R"({"type":5})", "malformed message"},
      {json{{"type", "node.heartbeat"}, {"nodeId", node.node_id}}.dump(), "expected node.hello"},
      {no_key.dump(), "node.hello needs a string nodeId and nodeKey"},
      {numeric_key.dump(), "node.hello needs a string nodeId and nodeKey"},
      {Hello("node-0000000000000000", node.node_key).dump(), "unknown node or wrong key"},
      {Hello(node.node_id, node.node_key + "0").dump(), "unknown node or wrong key"},
      {Hello(node.node_id, node.node_key.substr(1)).dump(), "unknown node or wrong key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_message);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteText(c.first_message + "\n"));
    EXPECT_EQ(ReadJSON(conn), json({{"type", "hello.rejected"}, {"reason", c.reason}}));
    // After the refusal nothing more may arrive: the next read must fail with close code 1008,
    // policy violation.
    Result<ws::Message> after = ReadWithin(conn);
    ASSERT_FALSE(after) << "the hub should close after refusing: " << after->data;
    EXPECT_THAT(after.error().message(), HasSubstr("1008"));
  }
  // No refused greeting may leave an entry behind, not even those that used a registered id.
  EXPECT_EQ(Parse(testing::Get(port(), "/admin/nodes").body)["nodes"], json::array());
}

TEST_F(HubTest, PeerThatNeverGreetsIsClosed) {
  HubOptions options = Options();
  // Far below the ten seconds ReadWithin allows, so the hub's limit runs out first.
  options.hello_timeout = 200ms;
  Restart(options);
  auto conn = Dial();
  ASSERT_TRUE(conn);
  Result<ws::Message> m = ReadWithin(conn);
  EXPECT_FALSE(m);
}

// Pushes a job and a chat request at once and follows both, while a third
// admin client follows every event.
TEST_F(HubTest, PushedJobAndChatStreamTheirRepliesAsTheyArrive) {
  const Registration node = Register();
  // Opened before the node connects, so the first line lists no nodes and the second is the
  // connection itself.
  auto events = LineStream::Open(port(), http::verb::get, "/admin/events?node=" + node.node_id);
  ASSERT_EQ(events->status(), 200);
  EXPECT_EQ(Parse(events->Next().value_or("")), json({{"event", "following"}, {"nodes", json::array()}}));
  auto conn = Online(node);
  ASSERT_TRUE(conn);
  EXPECT_EQ(Parse(events->Next().value_or(""))["event"], "connected");

  const json job = {{"id", "job-1"}, {"type", "echo.v1"}, {"inputJson", {{"text", "hi"}}}};
  auto job_stream = Push(node.node_id, "jobs", job);
  const json assign = {{"type", "job.assign"}, {"job", job}};
  // The stream starts with what was pushed; the node must then receive that same message, with the
  // job wrapped in job.assign.
  EXPECT_EQ(Parse(job_stream->Next().value_or("")),
            json({{"event", "sent"}, {"nodeId", node.node_id}, {"message", assign}}));
  EXPECT_EQ(ReadJSON(conn), assign);

  const json messages = json::array({{{"role", "user"}, {"content", "say hello"}}});
  // No requestId is given, so the hub makes one up. The test learns it from the "sent" line and
  // needs it for the replies below.
  auto chat_stream = Push(node.node_id, "chats", {{"model", "m1"}, {"messages", messages}});
  const json chat_sent = Parse(chat_stream->Next().value_or(""));
  const std::string request_id = chat_sent["message"].value("requestId", "");
  EXPECT_THAT(request_id, MatchesRegex("chat-[0-9a-f]{12}"));
  const json request = {{"type", "realtime.chat.request"}, {"requestId", request_id},
                        {"model", "m1"}, {"messages", messages}};
  EXPECT_EQ(chat_sent["message"], request);
  EXPECT_EQ(ReadJSON(conn), request);

  // The node answers both, interleaved, with a heartbeat and another job's
  // message in between.
  const auto job_msg = [](const char* type, const char* id) {
    return json{{"type", type}, {"jobId", id}};
  };
  const auto chat_msg = [&](json m) {
    m["requestId"] = request_id;
    return m;
  };
  // The expectations below go by index. The job stream gets 0, 3 and 7 and the chat stream 1, 5
  // and 6. The heartbeat at 2 belongs to neither, and neither does 4: it is a job.completed, but
  // for job-0, and must not end the stream of job-1.
  const std::vector<json> replies = {
      job_msg("job.accepted", "job-1"),
      chat_msg({{"type", "realtime.chat.token"}, {"text", "Hel"}}),
      {{"type", "node.heartbeat"}, {"nodeId", node.node_id}},
      job_msg("job.started", "job-1"),
      job_msg("job.completed", "job-0"),
      chat_msg({{"type", "realtime.chat.token"}, {"text", "lo"}}),
      chat_msg({{"type", "realtime.chat.done"}, {"usage", json::object()}}),
      {{"type", "job.completed"}, {"jobId", "job-1"}, {"outputJson", {{"text", "hi"}}}},
  };
  for (const json& r : replies) ASSERT_TRUE(conn->WriteText(r.dump() + "\n"));

  // Collects messages until the stream gives no more lines, then checks that the hub ended it.
  const auto follow = [&](LineStream& s) {
    std::vector<json> got;
    while (auto line = s.Next()) got.push_back(Parse(*line)["message"]);
    EXPECT_TRUE(s.Ended()) << "the stream should end after the last reply";
    return got;
  };
  EXPECT_EQ(follow(*job_stream), std::vector<json>({replies[0], replies[3], replies[7]}));
  EXPECT_EQ(follow(*chat_stream), std::vector<json>({replies[1], replies[5], replies[6]}));

  // The event follower saw both pushes and every reply but the heartbeat,
  // in the order they happened.
  std::vector<json> seen;
  // Nine is two pushes plus eight replies less the heartbeat. The message for job-0 counts, since
  // this follower chose a node and not a job. Its stream has no end of its own, so the loop must
  // stop by count.
  while (seen.size() < 9) {
    auto line = events->Next();
    ASSERT_TRUE(line) << "after " << seen.size() << " events";
    seen.push_back(Parse(*line));
  }
  EXPECT_EQ(seen[0]["event"], "sent");
  EXPECT_EQ(seen[1]["event"], "sent");
  std::vector<json> relayed;
  for (std::size_t i = 2; i < seen.size(); ++i) relayed.push_back(seen[i]["message"]);
  std::vector<json> expected = replies;
  // Index 2 is the heartbeat, which this follower did not ask for.
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(relayed, expected);
}

TEST_F(HubTest, ChatCanBeFollowedAsPlainText) {
  const Registration node = Register();
  auto conn = Online(node);
  ASSERT_TRUE(conn);
  // Returns only once the node has the request, so the replies a test sends next come after the
  // push.
  const auto chat = [&](const char* id) {
    auto s = Push(node.node_id, "chats?format=text", {{"requestId", id}, {"messages", json::array()}});
    EXPECT_EQ(ReadJSON(conn)["requestId"], id);
    return s;
  };
  const auto reply = [&](const char* id, json m) {
    m["requestId"] = id;
    ASSERT_TRUE(conn->WriteText(m.dump() + "\n"));
  };

  auto answered = chat("r1");
  reply("r1", {{"type", "realtime.chat.token"}, {"text", "Hel"}});
  reply("r1", {{"type", "realtime.chat.token"}, {"text", "lo\x1b[2J\tworld"}});
  reply("r2", {{"type", "realtime.chat.token"}, {"text", "not mine"}});
  reply("r1", {{"type", "realtime.chat.done"}, {"usage", json::object()}});
  // Both tokens run together into one line. The escape byte is gone while the tab and the plain
  // "[2J" remain, the token for r2 is missing, and the line feed sent for done ends the line.
  EXPECT_EQ(answered->Next(), "Hello[2J\tworld");
  EXPECT_FALSE(answered->Next());
  EXPECT_TRUE(answered->Ended());

  auto failed = chat("r3");
  reply("r3", {{"type", "realtime.chat.error"}, {"message", "backend 500: boom"}});
  // The error text starts with a line feed, to end any tokens before it. There were none here, so
  // the first line is empty.
  EXPECT_EQ(failed->Next(), "");
  EXPECT_EQ(failed->Next(), "[error: backend 500: boom]");
  EXPECT_FALSE(failed->Next());
}

TEST_F(HubTest, NodeThatGoesAwayEndsItsFollowersAndMayComeBack) {
  const Registration node = Register();
  auto first = Online(node);
  ASSERT_TRUE(first);
  auto job_stream = Push(node.node_id, "jobs", {{"type", "echo.v1"}});
  const json sent = Parse(job_stream->Next().value_or(""));
  // The job was pushed without an id, so the hub has put one in before sending it.
  EXPECT_THAT(sent["message"]["job"].value("id", ""), MatchesRegex("job-[0-9a-f]{12}"));

  first->Close();  // abrupt: no close frame
  // The job can no longer finish on this connection, so the disconnect is the last line of its
  // stream.
  const json last = Parse(job_stream->Next().value_or(""));
  EXPECT_EQ(last["event"], "disconnected");
  EXPECT_EQ(last["nodeId"], node.node_id);
  EXPECT_FALSE(job_stream->Next());
  EXPECT_TRUE(job_stream->Ended());

  // Back again; then a second connection with the same identity replaces it.
  auto second = Online(node);
  ASSERT_TRUE(second);
  auto third = Online(node);
  ASSERT_TRUE(third);
  // The older connection must be closed by the hub with 1008, although its node did nothing wrong.
  Result<ws::Message> closed = ReadWithin(second);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message(), HasSubstr("1008"));
  // The list is keyed by node id, so the replaced connection must leave no second entry, and its
  // end must not take the new one away.
  ASSERT_TRUE(EventuallyAnswers(port(), "/admin/nodes", [](const json& j) { return j["nodes"].size() == 1; }));

  // The newest connection is the one that gets work.
  const Reply r = PostJSON(port(), "/admin/nodes/" + node.node_id + "/messages",
                           R"({"type":"custom.ping","n":1})");
  // Pushing a plain control message does not open a stream; the hub just answers 202.
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(ReadJSON(third), json({{"type", "custom.ping"}, {"n", 1}}));
}

TEST_F(HubTest, NodeThatClosesWithACodeAndDropsTheConnectionIsReportedWithTheCode) {
  const Registration node = Register();
  auto conn = Online(node);
  ASSERT_TRUE(conn);
  // Opened after the node came online, so the next line after "following" is the disconnect.
  auto events = LineStream::Open(port(), http::verb::get, "/admin/events");
  ASSERT_TRUE(events->Next());  // following

  // As a node does when it stops: the close frame, then the socket shut at
  // once, without waiting for the hub's reply.
  conn->CloseWithCode(1001);
  const json gone = Parse(events->Next().value_or(""));
  EXPECT_EQ(gone["event"], "disconnected");
  // The code from the close frame must be the reported reason, not the socket error that follows
  // it.
  EXPECT_EQ(gone.value("reason", ""), "closed by the node (code 1001)");
}

TEST_F(HubTest, MalformedMessagesAreSkippedAndOversizedOnesEndTheConnection) {
  HubOptions options = Options();
  // Small enough that the 100 KiB message below goes over it.
  options.max_message_bytes = 64 * 1024;
  Restart(options);
  const Registration node = Register();
  auto conn = Online(node);
  ASSERT_TRUE(conn);
  // Heartbeats are asked for because one of them serves as the sign that the node is still
  // connected.
  auto events = LineStream::Open(port(), http::verb::get, "/admin/events?heartbeats=1");
  ASSERT_TRUE(events->Next());  // following

  // Broken JSON, an array, an object whose type is not a string, and a bare string: the last two
  // are valid JSON but still no control messages.
  for (const char* bad : {"{not json", "[]", R"({"type":null})", "\"node.heartbeat\""}) {
    ASSERT_TRUE(conn->WriteText(bad));
    // Reading one event for each bad message shows that none is swallowed and that none ends the
    // connection.
    EXPECT_EQ(Parse(events->Next().value_or(""))["event"], "malformed") << bad;
  }
  // Still connected: a heartbeat after them is recorded.
  ASSERT_TRUE(conn->WriteText(json{{"type", "node.heartbeat"}, {"nodeId", node.node_id}}.dump()));
  EXPECT_EQ(Parse(events->Next().value_or(""))["message"]["type"], "node.heartbeat");

  // The hub gives up on the message while its later frames are still being
  // written, so the write itself may fail; the connection ends either way.
  (void)conn->WriteText(std::string(100 * 1024, ' '));
  EXPECT_FALSE(ReadWithin(conn));
  // The disconnect must be the next event: the oversized message is not reported as malformed
  // first.
  const json gone = Parse(events->Next().value_or(""));
  EXPECT_EQ(gone["event"], "disconnected");
  EXPECT_THAT(gone.value("reason", ""), HasSubstr("limit"));

  // The hub carries on.
  EXPECT_TRUE(Online(node));
}

TEST_F(HubTest, AdminInterfaceRefusesWhatDoesNotComeFromThisMachine) {
  const Registration node = Register();
  auto conn = Online(node);
  ASSERT_TRUE(conn);
  const std::string push = "/admin/nodes/" + node.node_id + "/jobs";
  const struct {
    std::string target;
    std::string body;
    testing::Headers headers;
    int status;
  } cases[] = {
      // A browser's cross-site form post, and a page that rebinds its name.
      {push, "{}", {{"Content-Type", "text/plain"}}, 415},
      {"/admin/nodes", "", {{"Host", "evil.example:8091"}}, 403},
      {"/admin/nodes", "", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"/admin/nodes/node-unknown/jobs", "{}", {}, 404},
      {push, "[1]", {}, 400},
      {"/admin/nodes/" + node.node_id + "/messages", R"({"job":{}})", {}, 400},
      {"/admin/nodes/" + node.node_id + "/other", "{}", {}, 404},
      {"/admin/nodes", "", {{"Host", "localhost:1"}}, 200},
      {"/admin/nodes", "", {{"Host", "[::1]:1"}}, 200},
      // The console drives the admin interface: the same rules.
      {"/", "", {{"Host", "evil.example:8091"}}, 403},
      {"/console.js", "", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"/", "{}", {}, 405},
      {"/", "", {{"Host", "localhost:1"}}, 200},
  };
  for (const auto& c : cases) {
    // A row without a body is sent as GET and one with a body as POST, which is why "/" with "{}"
    // expects 405.
    const Reply r = testing::Fetch("127.0.0.1", port(),
                                   c.body.empty() ? http::verb::get : http::verb::post, c.target,
                                   c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " -> " << r.body;
  }

  // A client on another address of this machine is not a loopback client.
  std::optional<std::string> outside;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr && !outside; a = a->ifa_next) {
      // getifaddrs also lists interfaces without an address, with a null pointer, and those of
      // other families.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The system gives the address in network byte order, while address_v4 takes the number in
      // host order.
      const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
      if (!address.is_loopback()) outside = address.to_string();
    }
    ::freeifaddrs(list);
  }
  // Everything above has been checked by now; only the part that needs a second address is
  // skipped.
  if (!outside) GTEST_SKIP() << "no non-loopback IPv4 address to test from";
  HubOptions options = Options();
  options.listen = "0.0.0.0:0";
  Restart(options);
  // The Host header is a loopback one, so only the client's own address can be the reason for the
  // 403.
  const Reply admin = testing::Fetch(*outside, port(), http::verb::get, "/admin/nodes", "",
                                     {{"Host", "127.0.0.1"}});
  EXPECT_EQ(admin.status, 403) << admin.body << admin.error;
  const Reply console = testing::Fetch(*outside, port(), http::verb::get, "/", "",
                                       {{"Host", "127.0.0.1"}});
  EXPECT_EQ(console.status, 403) << console.body << console.error;
  // Sign-in is not bound to loopback: nodes on other machines need it.
  const Reply login = testing::Fetch(*outside, port(), http::verb::post, "/api/auth/login",
                                     json{{"email", kEmail}, {"password", kPassword}}.dump());
  EXPECT_EQ(login.status, 200) << login.body << login.error;
}

// What the page does is checked in a browser (tests/e2e/console_test.py);
// here, that the program carries the page and everything it loads, and that
// nothing comes from elsewhere.
TEST_F(HubTest, ConsoleIsServedFromTheProgram) {
  // The second row shows that a query does not change which file is served.
  const struct {
    const char* target;
    const char* content_type;
    const char* contains;
  } files[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/console.js\""},
      {"/?from=demo", "text/html; charset=utf-8", "<link rel=\"stylesheet\" href=\"/console.css\">"},
      {"/console.js", "text/javascript; charset=utf-8", "/admin/events?heartbeats=1"},
      {"/console.css", "text/css; charset=utf-8", "#timeline"},
  };
  for (const auto& f : files) {
    const Reply r = testing::Get(port(), f.target);
    EXPECT_EQ(r.status, 200) << f.target << " -> " << r.body;
    EXPECT_EQ(r.content_type, f.content_type) << f.target;
    EXPECT_THAT(r.body, HasSubstr(f.contains)) << f.target;
    // A full address in any of the files would mean that the page loads or links something from
    // outside the program.
    EXPECT_THAT(r.body, Not(HasSubstr("http://"))) << f.target;
    EXPECT_THAT(r.body, Not(HasSubstr("https://"))) << f.target;
  }
  // The page has one path, "/"; the file name it might have is not an endpoint.
  EXPECT_EQ(testing::Get(port(), "/console.html").status, 404);
}

TEST_F(HubTest, RegistrationsSurviveARestartWithoutTheKeyBeingStored) {
  const Registration node = Register();
  // The new hub reads the same state file, and the key issued before the restart must still be
  // accepted.
  Restart();
  EXPECT_TRUE(Online(node));

  const fs::path state = dir_.path() / "state.json";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // Only the owner may read or write the state file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(state);
  std::stringstream text;
  text << in.rdbuf();
  // The id must be there, which shows that this is the file in use; the check that the key is
  // absent would mean little otherwise.
  EXPECT_THAT(text.str(), HasSubstr(node.node_id));
  EXPECT_THAT(text.str(), Not(HasSubstr(node.node_key)));

  // Valid JSON, but the record has nothing besides an id. The hub must refuse to start instead of
  // going on with part of its nodes.
  std::ofstream(state) << "{\"nodes\":[{\"nodeId\":\"x\"}]}";
  hub_.reset();
  asio::io_context io;
  // Called directly because a failure is wanted here. The io_context is never run: the registry is
  // opened before the hub listens, so Start fails without it.
  Result<std::unique_ptr<Hub>> broken = Hub::Start(io, Options());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("state file"));
}

TEST(ListenAddressTest, ParsesHostAndPort) {
  const struct {
    const char* text;
    const char* endpoint;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:8091", "127.0.0.1:8091"}, {"localhost:0", "127.0.0.1:0"},
      {"[::1]:80", "[::1]:80"},             {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"127.0.0.1", nullptr},               {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:x", nullptr},             {"example.net:80", nullptr},
      {":80", nullptr},
  };
  for (const auto& c : cases) {
    const Result<tcp::endpoint> e = ParseListenAddress(c.text);
    if (c.endpoint == nullptr) {
      EXPECT_FALSE(e) << c.text;
    } else {
      ASSERT_TRUE(e) << c.text << ": " << e.error().message();
      EXPECT_EQ(FormatEndpoint(*e), c.endpoint);
    }
  }
  // An IPv4 client on an IPv6 socket appears in this mapped form, so the address inside it must
  // decide.
  EXPECT_TRUE(IsLoopback(asio::ip::make_address("::ffff:127.0.0.2")));
  EXPECT_FALSE(IsLoopback(asio::ip::make_address("::ffff:10.0.0.1")));
}

TEST(RegistryTest, KeysAndPasswordsAreCheckedWhole) {
  // With an empty state path the registrations live in memory only and the test leaves no file.
  Result<Registry> r = Registry::Open({"a@b.c", "pw"}, "");
  ASSERT_TRUE(r);
  const Result<Registration> reg = r->Register("n", {});
  ASSERT_TRUE(reg);
  const NodeRecord* node = r->Find(reg->node_id);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(Registry::KeyMatches(*node, reg->node_key));
  // The empty key, the first 63 of the 64 characters and the key with one more: a match on a
  // common prefix must not be enough.
  for (const std::string& wrong : {std::string(), reg->node_key.substr(0, 63), reg->node_key + "0"}) {
    EXPECT_FALSE(Registry::KeyMatches(*node, wrong)) << wrong;
  }
  EXPECT_FALSE(r->TokenValid(""));
  // The star unwraps the Result, so what is tested is that the optional inside holds no token.
  EXPECT_FALSE(*r->SignIn("a@b.c", "pw\n"));
  EXPECT_FALSE(*r->SignIn("a@b.c", ""));
  const auto token = r->SignIn("a@b.c", "pw");
  // Two checks in order: the call worked, and it gave a token.
  ASSERT_TRUE(token && *token);
  EXPECT_TRUE(r->TokenValid(**token));
}

}  // namespace
}  // namespace talvoro::devhub
