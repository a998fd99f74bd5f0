/*
 * Runs the chat server on a loopback port and checks over real HTTP what a client receives:
 * streamed, echoed and whole answers, the model list and refusals. StartBackend brings the server
 * up, a test sends its request through the testing helpers, and ReadStream folds a streamed body
 * into a Streamed value to compare. Each test starts its own server, so no state passes between
 * them.
 */
#include "cmd/talvoro-devhub/chat_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/talvoro-devhub/test_util.h"

namespace talvoro::devhub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LineStream;

// With exceptions off, text that is not JSON yields a discarded value instead of a throw from the
// parser.
json Parse(const std::string& text) { return json::parse(text, nullptr, false); }

std::unique_ptr<testing::Running<ChatBackend>> StartBackend(BackendOptions options) {
  // Port 0 lets the system pick a free port, so tests cannot collide; they read the real one from
  // port().
  options.listen = "127.0.0.1:0";
  auto started = testing::Running<ChatBackend>::Start(std::move(options));
  EXPECT_TRUE(started) << started.error().message();
  // A failed start is recorded but does not stop the test, so callers must assert on the pointer
  // before using it.
  return started ? std::move(*started) : nullptr;
}

// The content pieces of a streamed answer, and whether it ended with
// "data: [DONE]" followed by the end of the body.
struct Streamed {
  std::vector<std::string> pieces;
  int role_chunks = 0;
  bool done = false;
};

Streamed ReadStream(LineStream& s) {
  Streamed out;
  while (auto line = s.Next()) {
    if (line->empty()) continue;  // the blank line after each event
    EXPECT_TRUE(line->starts_with("data: ")) << *line;
    EXPECT_FALSE(out.done) << "data after [DONE]: " << *line;
    const std::string data = line->substr(6);
    if (data == "[DONE]") {
      // Reading goes on after the marker, so that later data is caught and the end of the body is
      // reached.
      out.done = true;
      continue;
    }
    const json delta = Parse(data)["choices"][0]["delta"];
    if (delta.contains("role")) ++out.role_chunks;
    // An empty content string would be kept as a piece too, and so fail the comparisons.
    if (delta.contains("content")) out.pieces.push_back(delta["content"]);
  }
  EXPECT_TRUE(s.Ended());
  return out;
}

TEST(ChatBackendTest, StreamsTheReplyWordByWordThenDone) {
  BackendOptions options;
  // The double space and the newline must stay with the word after them: four pieces that join
  // back into this text.
  options.reply = "Hello there,  node!\nBye.";
  options.token_delay = 1ms;
  auto backend = StartBackend(options);
  ASSERT_TRUE(backend);

  for (const char* path : {"/chat/completions", "/v1/chat/completions"}) {
    auto s = LineStream::Open(backend->port(), http::verb::post, path,
                              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})");
    ASSERT_EQ(s->status(), 200) << path;
    const Streamed got = ReadStream(*s);
    EXPECT_EQ(got.pieces, std::vector<std::string>({"Hello", " there,", "  node!", "\nBye."})) << path;
    EXPECT_EQ(got.role_chunks, 1);
    EXPECT_TRUE(got.done);
  }
}

TEST(ChatBackendTest, EchoesTheLastMessageWhenAsked) {
  BackendOptions options;
  options.echo = true;
  options.token_delay = 0ms;
  auto backend = StartBackend(options);
  ASSERT_TRUE(backend);
  // The last message is the assistant's, so the echo must go by position, not by role.
  auto s = LineStream::Open(backend->port(), http::verb::post, "/v1/chat/completions",
                            R"({"messages":[{"role":"user","content":"one two"},)"
                            R"({"role":"assistant","content":"three <four>"}],"stream":true})");
  EXPECT_EQ(ReadStream(*s).pieces, std::vector<std::string>({"three", " <four>"}));
}

TEST(ChatBackendTest, ListsItsModelAndAnswersWithoutStreaming) {
  BackendOptions options;
  options.model = "scripted-1";
  auto backend = StartBackend(options);
  ASSERT_TRUE(backend);
  for (const char* path : {"/models", "/v1/models"}) {
    const testing::Reply r = testing::Get(backend->port(), path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(Parse(r.body)["data"][0]["id"], "scripted-1") << path;
  }
  const testing::Reply whole =
      testing::PostJSON(backend->port(), "/chat/completions", R"({"model":"x","messages":[]})");
  EXPECT_EQ(whole.status, 200);
  // StartBackend received a copy, so options still holds the default reply.
  EXPECT_EQ(Parse(whole.body)["choices"][0]["message"]["content"], options.reply);

  const struct {
    http::verb method;
    const char* path;
    const char* body;
    int status;
  } refused[] = {
      {http::verb::post, "/chat/completions", "not json", 400},
      {http::verb::get, "/chat/completions", "", 405},
      {http::verb::post, "/models", "{}", 405},
      {http::verb::get, "/v2/models", "", 404},
  };
  for (const auto& c : refused) {
    const testing::Reply r = testing::Fetch("127.0.0.1", backend->port(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
  }
}

}  // namespace
}  // namespace talvoro::devhub
