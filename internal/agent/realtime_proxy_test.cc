// The realtime chat proxy against a scripted OpenAI-compatible backend: first
// the relay of one request on its own (what it sends to the backend, what it
// replies), then inside a running agent against the API server double.
#include "internal/agent/realtime_proxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/support/agent_test_util.h"
#include "internal/agent/chat_stream.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"
#include "tests/support/scoped_env.h"
#include "tests/support/secrets.h"

namespace talvoro::agent {
namespace {

namespace td = talvoro::testing;
namespace chat = talvoro::testing::chat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound for waits on another thread. Every wait returns as soon as its condition holds, so
// the length costs time only when something fails.
constexpr std::chrono::milliseconds kWait{10000};

// One reply reduced to what differs between replies, after checking that it
// has exactly the members its type calls for.
struct Reply {
  // The full wire name of the type, such as "realtime.chat.token".
  std::string type;
  std::string text;  // text of a token, message of an error, "" for done
  bool operator==(const Reply&) const = default;
};

// Lets a failed comparison show both replies readably. PrintToString quotes and escapes the text,
// so stray bytes and trailing blanks remain visible.
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.type << "(" << ::testing::PrintToString(r.text) << ")";
}

Reply Token(std::string text) { return {"realtime.chat.token", std::move(text)}; }
Reply Done() { return {"realtime.chat.done", ""}; }
Reply Failed(std::string message) { return {"realtime.chat.error", std::move(message)}; }

// Turns raw replies into comparable values and checks each one's shape on the way. The size of 3
// stands for type, requestId and the one member that belongs to the type, so an extra member
// fails. The checks are EXPECTs because ASSERT cannot be used in a function that returns a value;
// a bad reply is reported and still listed.
std::vector<Reply> Reduce(const std::vector<json::Value>& replies, const std::string& request_id) {
  std::vector<Reply> out;
  for (const json::Value& r : replies) {
    // The default is null and not "", so that a reply without any requestId cannot pass when the
    // expected id is the empty string.
    EXPECT_EQ(r.value("requestId", json::Value()), request_id) << r.dump();
    const std::string type = r.value("type", "");
    if (type == "realtime.chat.token") {
      EXPECT_EQ(r.size(), 3u) << r.dump();
      // The placeholder keeps a missing text distinct from an empty one.
      out.push_back(Token(r.value("text", "<missing>")));
    } else if (type == "realtime.chat.done") {
      EXPECT_EQ(r.size(), 3u) << r.dump();
      // An absent usage reads as null, which differs from the empty object that is required here.
      EXPECT_EQ(r.value("usage", json::Value()), json::Value::object()) << r.dump();
      out.push_back(Done());
    } else {
      // Every type other than token and done lands here, so an unknown type fails this check and
      // is then listed as an error.
      EXPECT_EQ(type, "realtime.chat.error") << r.dump();
      EXPECT_EQ(r.size(), 3u) << r.dump();
      out.push_back(Failed(r.value("message", "<missing>")));
    }
  }
  return out;
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() { env_.ClearProxies(); }

  // Replaces the backend and points the configuration at the new one. Requests() and Connections()
  // therefore start afresh, and a test that wants its own base URL has to set it after this call.
  // The ASSERTs leave only this helper, not the test that called it.
  void Serve(td::HttpHandler handler) {
    auto s = td::HttpDouble::Start(std::move(handler));
    ASSERT_TRUE(s) << s.error().message();
    backend_ = std::move(*s);
    cfg_.Realtime.BaseURL = backend_->URL() + "/v1";
  }

  // Serves every request with the same streamed answer.
  void ServeAnswer(std::string body, size_t piece = 0, std::chrono::milliseconds pause = 0ms,
                   td::BodyFraming framing = td::BodyFraming::kChunked) {
    // Captures by value because the handler runs after ServeAnswer has returned. A piece of 0
    // means the whole body in one chunk.
    Serve([=](const td::HttpRequest&) {
      return chat::Streamed(chat::Split(body, piece == 0 ? body.size() : piece, pause), framing);
    });
  }

  // Collects the replies of one relay in the order they are delivered. The callback holds the
  // local list by reference, so this depends on the last reply being delivered before RelayChat
  // returns.
  std::vector<json::Value> Relay(const json::Value& request, const ChatTimeouts& timeouts = {}) {
    std::vector<json::Value> replies;
    RelayChat(cfg_, request, [&](const json::Value& r) { replies.push_back(r); }, timeouts, {},
              {}, &metrics_);
    return replies;
  }

  std::vector<Reply> RelayReduced(const ChatTimeouts& timeouts = {}) {
    return Reduce(Relay(kRequest, timeouts), "req-1");
  }

  // The requestId has to stay "req-1", which RelayReduced expects in every reply. Tests that need
  // a variation copy the value first.
  const json::Value kRequest = json::Value::parse(
      R"({"type":"realtime.chat.request","requestId":"req-1","model":"m",
          "messages":[{"role":"user","content":"hi"}]})");

  // Declared first and so destroyed last, after the backend has gone.
  td::ScopedEnv env_;
  config::Config cfg_;
  std::unique_ptr<td::HttpDouble> backend_;
  // What the relays of a test counted.
  metrics::Metrics metrics_;
};

// Checks the body and the headers that reach the backend. The expected bodies show the rules: only
// messages, model and stream are sent, keys are sorted, stream is true even if the request says
// false, the characters <, > and & are escaped, and numbers are written anew, so 1.0 becomes 1 and
// 0.0000001 becomes 1e-7.
TEST_F(RelayTest, TheBackendRequest) {
  const struct {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"members copied, extra ones dropped",
       R"({"type":"realtime.chat.request","requestId":"r","model":"llama-3","temperature":0.2,
           "max_tokens":50,"stream":false,"messages":[{"role":"user","content":"<hi> & \u2028"}]})",
       R"({"messages":[{"content":"\u003chi\u003e \u0026 \u2028","role":"user"}],"model":"llama-3","stream":true})"},
      {"absent members are null", R"({"type":"realtime.chat.request"})",
       R"({"messages":null,"model":null,"stream":true})"},
      {"any JSON type, re-written from the decoded form",
       R"({"model":{"z":1,"a":[1.0,1e21,-0,0.0000001]},"messages":"text"})",
       R"({"messages":"text","model":{"a":[1,1e+21,-0,1e-7],"z":1},"stream":true})"},
      {"null stays null", R"({"model":null,"messages":[]})",
       R"({"messages":[],"model":null,"stream":true})"},
  };
  // The answer does not matter here; [DONE] alone ends each relay at once.
  Serve([](const td::HttpRequest&) { return chat::Streamed({{0ms, chat::Event("[DONE]")}}); });
  for (const auto& c : cases) {
    auto request = json::ParseObject(c.request);
    ASSERT_TRUE(request) << c.name;
    // The body is checked twice, as built and as received, so that a change made while sending
    // would show as well.
    EXPECT_EQ(ChatRequestBody(*request), c.body) << c.name;
    Relay(*request);
    const td::HttpRequest seen = backend_->Requests().back();
    EXPECT_EQ(seen.body, c.body) << c.name;
  }

  // Headers: exactly these, Authorization only with a key; no Accept.
  for (const std::string& key : {std::string(), std::string(td::kRealtimeAPIKey)}) {
    cfg_.Realtime.APIKey = key;
    Relay(kRequest);
    const td::HttpRequest seen = backend_->Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
    std::vector<std::string> want = {"Host", "Content-Type", "Content-Length"};
    if (!key.empty()) want.push_back("Authorization");
    // The order is free but the set is exact: any further header, such as a User-Agent, fails the
    // test.
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(want)) << key;
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.Header("Content-Length"), std::to_string(seen.body.size()));
    if (!key.empty()) {
      EXPECT_EQ(seen.Header("Authorization"), "Bearer " + key);
    }
  }

  // Nothing is added or removed at the joint of base URL and path.
  cfg_.Realtime.BaseURL = backend_->URL() + "/v1/";
  Relay(kRequest);
  EXPECT_EQ(backend_->Requests().back().target, "/v1//chat/completions");
  // A new connection for every request.
  EXPECT_EQ(backend_->Connections(), backend_->Requests().size());
}

TEST_F(RelayTest, RelaysTheAnswerAsItArrives) {
  // Five bytes are fewer than the prefix "data: " has, so every event arrives in several pieces
  // and the relay has to join them.
  ServeAnswer(chat::Answer({"Hel", "lo", " world"}), 5, 2ms);
  const std::vector<json::Value> replies = Relay(kRequest);
  std::vector<std::string> wire;
  for (const auto& r : replies) wire.push_back(json::Write(r));
  // Compares the written text and not the parsed value, which also fixes the order of the members.
  EXPECT_THAT(wire, ::testing::ElementsAre(
                        R"({"requestId":"req-1","text":"Hel","type":"realtime.chat.token"})",
                        R"({"requestId":"req-1","text":"lo","type":"realtime.chat.token"})",
                        R"({"requestId":"req-1","text":" world","type":"realtime.chat.token"})",
                        R"({"requestId":"req-1","type":"realtime.chat.done","usage":{}})"));

  // requestId other than a string: every reply carries "".
  for (const char* request : {R"({"requestId":42})", R"({"requestId":null})", R"({})"}) {
    // These requests lack model and messages too, yet they are relayed like any other. The parse
    // result is used unchecked because the literals are valid JSON objects.
    EXPECT_THAT(Reduce(Relay(*json::ParseObject(request)), ""),
                ::testing::ElementsAre(Token("Hel"), Token("lo"), Token(" world"), Done()))
        << request;
  }
  // One relay above and three in the loop make 4 chats. Each has three tokens, hence 12, while the
  // first-token metric counts once per chat. The gauge of running streams must be back at 0.
  EXPECT_EQ(metrics_.chats.value(metrics::ChatOutcome::kDone), 4u);
  EXPECT_EQ(metrics_.chat_tokens.value(), 12u);
  EXPECT_EQ(metrics_.chat_token_relay.Read().count, 12u);
  EXPECT_EQ(metrics_.chat_first_token.Read().count, 4u);
  EXPECT_EQ(metrics_.chats_streaming.value(), 0);
}

TEST_F(RelayTest, EveryStreamFormGivesTheSameReplies) {
  // Only lower-case "data:" lines carry tokens, so "caps" must not appear, and the comment, event,
  // id and retry lines are skipped. The last line ends in a single line feed with no blank line
  // and no [DONE] after it; its token still counts, and the end of the body gives the done reply.
  const std::string mixed = ": ping\n\nevent: message\nid: 1\nretry: 3000\ndata: " +
                            chat::RoleChunk() + "\n\ndata: " + chat::TokenChunk("a") +
                            "\n\nDATA: " + chat::TokenChunk("caps") + "\n\ndata: " +
                            chat::UsageChunk() + "\n\ndata: " + chat::TokenChunk("b") + "\n";
  // The same two tokens must come out whatever the framing or the cuts. In the [DONE] row the
  // marker is recognised with blanks around it and none after the colon. In the UTF-8 row each
  // stray byte becomes its own U+FFFD: two for the first token, one before the "!" of the second.
  const struct {
    const char* name;
    std::string body;
    size_t piece;
    td::BodyFraming framing;
    std::vector<Reply> replies;
  } cases[] = {
      {"chunked", chat::Answer({"a", "b"}), 0, td::BodyFraming::kChunked,
       {Token("a"), Token("b"), Done()}},
      {"content length", chat::Answer({"a", "b"}), 0, td::BodyFraming::kContentLength,
       {Token("a"), Token("b"), Done()}},
      {"close-delimited", chat::Answer({"a", "b"}), 0, td::BodyFraming::kClose,
       {Token("a"), Token("b"), Done()}},
      {"CRLF, a byte at a time", chat::Answer({"a", "b"}, "\r\n"), 1, td::BodyFraming::kChunked,
       {Token("a"), Token("b"), Done()}},
      {"comments, events, role and usage chunks, no [DONE]", mixed, 3,
       td::BodyFraming::kClose, {Token("a"), Token("b"), Done()}},
      {"[DONE] ends it, whatever follows",
       chat::Event(chat::TokenChunk("a")) + "  data:[DONE]  \r\n" + chat::Event(chat::TokenChunk("b")) +
           std::string(3 << 20, 'x'),
       0, td::BodyFraming::kContentLength, {Token("a"), Done()}},
      {"a plain JSON body", R"({"choices":[{"message":{"content":"whole"}}]})", 0,
       td::BodyFraming::kContentLength, {Done()}},
      {"an empty body", "", 0, td::BodyFraming::kContentLength, {Done()}},
      // A character split across two tokens: its bytes reach the user as
      // U+FFFD rather than not at all.
      {"invalid UTF-8 in tokens",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xad!\"}}]}\n\ndata: [DONE]\n\n",
       0, td::BodyFraming::kChunked, {Token("\uFFFD\uFFFD"), Token("\uFFFD!"), Done()}},
  };
  for (const auto& c : cases) {
    ServeAnswer(c.body, c.piece, 0ms, c.framing);
    EXPECT_EQ(RelayReduced(), c.replies) << c.name;
  }
}

TEST_F(RelayTest, FailureReplies) {
  // Places the cut inside a character. Two bytes of white space and 297 x make 299, so byte 300 is
  // the first half of the two-byte character. The message is cut first and trimmed afterwards,
  // which leaves 297 x and that half; trimming first would have let the whole character and one y
  // through.
  const std::string long_body = " \n" + std::string(297, 'x') + "\xc3\xa9" + std::string(200, 'y');
  const struct {
    const char* name;
    td::HttpResponse response;
    std::vector<Reply> replies;
  } cases[] = {
      {"204 with no body", [] {
         // Success means 200 alone: another 2xx status is reported as an error too. With no body
         // the message still ends in the colon and blank.
         td::HttpResponse r;
         r.status = 204;
         return r;
       }(),
       {Failed("backend 204: ")}},
      {"201 with a stream", [] {
         // The stream is not relayed as tokens; its beginning becomes the text of the error.
         td::HttpResponse r = chat::Streamed({{0ms, chat::Answer({"a"})}});
         r.status = 201;
         return r;
       }(),
       {Failed("backend 201: " +
               std::string(TrimSpace(std::string_view(chat::Answer({"a"})).substr(0, 300))))}},
      {"404 with white space around", [] {
         td::HttpResponse r;
         r.status = 404;
         r.body = "\r\n  model not found \n\t";
         return r;
       }(),
       {Failed("backend 404: model not found")}},
      {"500: the first 300 bytes, trimmed", [&] {
         td::HttpResponse r;
         r.status = 500;
         r.body = long_body;
         return r;
       }(),
       {Failed("backend 500: " + std::string(297, 'x') + "\xc3")}},
      {"502 whose body breaks off", [] {
         // What arrived before the break is reported under the status, without a separate read
         // error.
         td::HttpResponse r;
         r.status = 502;
         r.chunks = {{0ms, "upstream "}, {10ms, "gone"}};
         r.break_off = true;
         return r;
       }(),
       {Failed("backend 502: upstream gone")}},
      {"a redirect is not followed", [] {
         td::HttpResponse r;
         r.status = 307;
         r.headers = {{"Location", "/elsewhere"}};
         return r;
       }(),
       {Failed("backend 307: ")}},
  };
  for (const auto& c : cases) {
    // The handler owns a copy of the response, and each request gets a copy of that.
    Serve([r = c.response](const td::HttpRequest&) { return r; });
    EXPECT_EQ(RelayReduced(), c.replies) << c.name;
  }

  // On the wire, the cut character is one replacement character.
  Serve([&](const td::HttpRequest&) {
    td::HttpResponse r;
    r.status = 500;
    r.body = long_body;
    return r;
  });
  const auto replies = Relay(kRequest);
  ASSERT_EQ(replies.size(), 1u);
  // In the reply value the half character is still a raw byte, as the 500 case expects; it becomes
  // the escape only when the reply is written as JSON.
  EXPECT_THAT(json::Write(replies[0]), HasSubstr("xxx\\ufffd\",\"requestId\""));
  // Every case and the extra relay above count as a backend error, seven in all.
  EXPECT_EQ(metrics_.chats.value(metrics::ChatOutcome::kBackendError), std::size(cases) + 1);
  EXPECT_EQ(metrics_.chats.value(metrics::ChatOutcome::kDone), 0u);
}

TEST_F(RelayTest, Unreachable) {
  // A backend that closes without answering, a port nobody listens on, an
  // empty and an unusable base URL, and a key that cannot be a header.
  Serve([](const td::HttpRequest&) {
    td::HttpResponse r;
    r.drop = true;
    return r;
  });
  // Starts a server only to learn a free port. The server is destroyed when the lambda returns, so
  // nothing listens there afterwards; port 1 stands in if the start failed.
  const int closed_port = [] {
    auto s = td::HttpDouble::Start(nullptr);
    return s ? (*s)->port() : 1;
  }();
  const struct {
    std::string base_url;
    std::string api_key;
  } cases[] = {
      {backend_->URL(), ""},
      {"http://127.0.0.1:" + std::to_string(closed_port), "sk-s3cret"},
      {"", ""},
      {"not a url at all", ""},
      {"http://[::1", ""},
      {backend_->URL(), "sk-s3cret\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    // Overrides the address set by Serve, so the paths in this test have no "/v1".
    cfg_.Realtime.BaseURL = c.base_url;
    cfg_.Realtime.APIKey = c.api_key;
    const std::vector<Reply> got = RelayReduced();
    ASSERT_EQ(got.size(), 1u) << c.base_url;
    EXPECT_EQ(got[0].type, "realtime.chat.error") << c.base_url;
    // The URL is quoted as configured, even when it cannot be parsed. Only the beginning is
    // compared because the reason that follows differs from case to case.
    EXPECT_THAT(got[0].text, StartsWith("backend unreachable: Post \"" + c.base_url + "/chat/completions\": "));
    // The message goes to the user, so no part of the key may appear in it, not even when the key
    // itself is the cause.
    EXPECT_THAT(got[0].text, ::testing::Not(HasSubstr("s3cret")));
  }
}

TEST_F(RelayTest, TimeOuts) {
  // One handler serves both halves of the test and tells them apart by the model name in the body.
  Serve([](const td::HttpRequest& r) {
    if (r.body.find("stall") != std::string::npos) {
      td::HttpResponse stall;
      stall.delay = 60s;
      return stall;
    }
    // Headers at once, then pauses far longer than the header time-out.
    return chat::Streamed({{0ms, chat::Event(chat::TokenChunk("a"))},
                           {1500ms, chat::Event(chat::TokenChunk("b"))},
                           {1500ms, chat::Event("[DONE]")}});
  });
  ChatTimeouts short_wait;
  // Only the wait for headers is shortened; the connect time-out keeps its default.
  short_wait.headers = 300ms;

  json::Value stalled = kRequest;
  stalled["model"] = "stall";
  const auto start = Clock::now();
  const std::vector<Reply> got = Reduce(Relay(stalled, short_wait), "req-1");
  // The bound lies below both the backend's delay of 60 s and the default header time-out of 30 s,
  // so passing it shows that the 300 ms were applied.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_THAT(got, ::testing::ElementsAre(Failed(
                       "backend unreachable: Post \"" + cfg_.Realtime.BaseURL +
                       "/chat/completions\": timeout awaiting response headers")));

  // Each pause is five times the header time-out. The stream still completes, since that limit
  // stops counting once the headers are in.
  EXPECT_THAT(RelayReduced(short_wait), ::testing::ElementsAre(Token("a"), Token("b"), Done()));

  // The production values.
  EXPECT_EQ(ChatTimeouts{}.connect, 5s);
  EXPECT_EQ(ChatTimeouts{}.headers, 30s);
}

TEST_F(RelayTest, BrokenStreams) {
  const std::string a = chat::Event(chat::TokenChunk("a"));
  // Built without chat::Event so that the line has no line feed at its end.
  const std::string b = "data: " + chat::TokenChunk("b");
  struct Case {
    const char* name;
    td::HttpResponse response;
    // The tokens that must still be relayed before the error reply.
    std::vector<std::string> tokens;
    std::string error;  // the beginning of the message
  };
  // A body that stops before its framing says it is complete, which sets it apart from a normal
  // end.
  const auto broken = [](std::vector<td::HttpChunk> pieces, td::BodyFraming framing) {
    td::HttpResponse r = chat::Streamed(std::move(pieces), framing);
    r.break_off = true;
    return r;
  };
  // Never returns nullopt, so the stream ends only when the relay gives up.
  const auto endless = [](std::string piece) {
    td::HttpResponse r = chat::Streamed({});
    r.next_chunk = [piece] { return std::optional<std::string>(piece); };
    return r;
  };
  // A broken stream keeps the tokens already read. An unfinished last line is still used if it
  // holds a complete event, so "b" counts while the cut JSON gives nothing. A line that fills the
  // limit ends the stream, so "after" is never relayed, and carriage returns count towards the
  // limit without ending a line.
  const Case cases[] = {
      {"dropped mid-line", broken({{0ms, a}, {10ms, "data: {\"choi"}}, td::BodyFraming::kChunked),
       {"a"}, "stream read error: "},
      {"dropped after a line without its line feed",
       broken({{0ms, a}, {10ms, b}}, td::BodyFraming::kContentLength), {"a", "b"},
       "stream read error: "},
      {"line of the limit",
       chat::Streamed(chat::Split(a + std::string(ChatStreamReader::kLineBufferSize, 'x') + "\n" +
                                      chat::Event(chat::TokenChunk("after")),
                                  64 * 1024)),
       {"a"}, "stream read error: line too long"},
      {"never-ending line", endless(std::string(64 * 1024, 'z')), {},
       "stream read error: line too long"},
      {"never-ending CRs", endless(std::string(64 * 1024, '\r')), {},
       "stream read error: line too long"},
  };
  for (const auto& c : cases) {
    Serve([r = c.response](const td::HttpRequest&) { return r; });
    const std::vector<Reply> got = RelayReduced();
    // Has to stop the test on a mismatch, because the loop below indexes got by the expected
    // tokens.
    ASSERT_EQ(got.size(), c.tokens.size() + 1) << c.name;
    for (size_t i = 0; i < c.tokens.size(); ++i) EXPECT_EQ(got[i], Token(c.tokens[i])) << c.name;
    EXPECT_EQ(got.back().type, "realtime.chat.error") << c.name;
    EXPECT_THAT(got.back().text, StartsWith(c.error)) << c.name;
  }
  EXPECT_EQ(metrics_.chats.value(metrics::ChatOutcome::kStreamError), std::size(cases));
  // One, two and one token from the first three cases, none from the endless ones.
  EXPECT_EQ(metrics_.chat_tokens.value(), 4u);
}

TEST_F(RelayTest, WhateverTheBackendSendsEndsInOneFinalReply) {
  std::string garbage;
  // Since 7919 is odd, the values run through all 256 bytes before repeating. The data is the same
  // on every run, and the product stays within an int.
  for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
  const std::string huge = chat::TokenChunk(std::string(900 * 1024, 'h'));
  // All of these bodies end properly at the transport level, so whatever cannot be understood is
  // skipped and the final reply is done, not an error.
  const std::string bodies[] = {
      garbage,
      "data: {\"choices\":[{\"delta\":{\"content\":\"bad \xff\xfe\"}}]}\n\n" +
          chat::Event(chat::TokenChunk("ok")),
      chat::Event(huge) + chat::Event(huge),
      std::string(100000, '\n') + chat::Event(chat::TokenChunk("late")),
      "data: " + std::string(100000, '[') + "\n",
      "HTTP/1.1 200 OK\r\n\r\ndata: nested\n",
  };
  for (const std::string& body : bodies) {
    ServeAnswer(body, 4096);
    const std::vector<Reply> got = RelayReduced();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Done());
    // Written as i + 1 < size() to leave out the final reply, which was checked above.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].type, "realtime.chat.token");
      EXPECT_FALSE(got[i].text.empty());
    }
  }
}

TEST_F(RelayTest, HttpsWithTheCertificateChecked) {
  auto cert = td::TestCertificate::Generate({"localhost"});
  ASSERT_TRUE(cert) << cert.error().message();
  // Kept in a local variable because Serve starts plain HTTP only; the base URL is therefore set
  // by hand.
  auto tls = td::HttpDouble::StartTLS(
      [](const td::HttpRequest&) {
        return chat::Streamed(chat::Split(chat::Answer({"sec", "ure"}), 9, 1ms));
      },
      cert->cert_pem, cert->key_pem);
  ASSERT_TRUE(tls) << tls.error().message();
  cfg_.Realtime.BaseURL = (*tls)->URL() + "/v1";

  const std::vector<Reply> refused = RelayReduced();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0].text, StartsWith("backend unreachable: "));
  EXPECT_THAT(refused[0].text, HasSubstr("certificate"));
  // The connection is refused during the handshake, before the request and its headers are sent.
  EXPECT_TRUE((*tls)->Requests().empty());

  const std::string file = ::testing::TempDir() + "/realtime-test-ca.pem";
  ASSERT_TRUE(cert->WriteCertFile(file));
  // Set after a first relay in the same process, so the test also requires that the trusted
  // certificates are read again for a later relay.
  env_.Set("SSL_CERT_FILE", file);
  EXPECT_THAT(RelayReduced(), ::testing::ElementsAre(Token("sec"), Token("ure"), Done()));
  std::filesystem::remove(file);
}

// ---- inside a running agent ----------------------------------------------------

// The backend's answers are released step by step by the test.
class Gate {
 public:
  // Adds to a running total. The lock is released before the notification so that a woken thread
  // can take it at once, and all are woken because they may wait for different steps.
  void Open(int steps) {
    {
      std::lock_guard lock(mu_);
      open_ += steps;
    }
    cv_.notify_all();
  }
  // Waits for the step-th opening (1-based); false once the test is over.
  bool Pass(int step) {
    // Compares against the total, so an opening that came before the wait is not lost. Without the
    // opening it gives up after kWait, which lets a handler finish when a test has failed early.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return open_ >= step; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
};

class ChatAgentTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor because the ASSERT macros need a function they can return
  // from.
  void SetUp() override {
    env_.ClearProxies();
    ASSERT_TRUE(log_.ok());
    auto server = td::ApiServerDouble::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    cfg_ = std::make_shared<config::Config>();
    cfg_->Node.APIURL = server_->HTTPBase();
    cfg_->Node.NodeID = "node-1";
    // With a single slot, one queued job is enough to fill the agent.
    cfg_->Node.MaxConcurrentJobs = 1;
  }

  // Call it before Connect: the agent is created from the same cfg_ object, which is changed here
  // without a lock.
  void ServeBackend(td::HttpHandler handler) {
    auto s = td::HttpDouble::Start(std::move(handler));
    ASSERT_TRUE(s) << s.error().message();
    backend_ = std::move(*s);
    cfg_->Realtime.BaseURL = backend_->URL();
  }

  // One agent's connection; ended by the server side at the latest when
  // the test is over, also after a failed assertion.
  struct Connection {
    std::shared_ptr<Agent> agent;
    std::future<Status> result;
    std::shared_ptr<td::Peer> peer;

    // The destructor declared below suppresses the implicit move constructor, and Connect has to
    // return this type by value, so both constructors are spelled out.
    Connection() = default;
    Connection(Connection&&) = default;
    ~Connection() {
      // Nothing is left to end once the future has been moved from or the test has called get();
      // both make it invalid.
      if (!result.valid()) return;
      // Dropping the peer makes Start return; waiting without it could block for as long as the
      // connection lives.
      if (peer) peer->Drop();
      result.wait();
    }
  };

  // A real agent connected to the server double, greeting received.
  Connection Connect() {
    Connection c;
    c.agent = Agent::New(cfg_);
    // Start blocks until the connection ends, so it runs on its own thread. The captured pointer
    // keeps the agent alive there.
    c.result = std::async(std::launch::async, [a = c.agent] { return a->Start(); });
    // Peers are numbered from 0 in the order they connect, so each call waits for the one after
    // the last.
    c.peer = server_->WaitForPeer(connections_++, kWait);
    EXPECT_TRUE(c.peer && c.peer->WaitForMessages(1, kWait));
    return c;
  }

  // The chat replies that reached one connection, by requestId.
  static std::map<std::string, std::vector<json::Value>> ChatReplies(const td::Peer& peer) {
    std::map<std::string, std::vector<json::Value>> out;
    for (const auto& m : peer.Messages()) {
      auto v = json::ParseObject(m.data);
      EXPECT_TRUE(v) << m.data;
      // Matches the prefix at position 0 only, which leaves out the greeting and other messages
      // that are not chat replies.
      if (v && v->value("type", "").rfind("realtime.chat.", 0) == 0) {
        out[v->value("requestId", "")].push_back(*v);
      }
    }
    return out;
  }

  // Counts final replies as well as tokens.
  static size_t CountChat(const td::Peer& peer) {
    size_t n = 0;
    for (const auto& [id, replies] : ChatReplies(peer)) n += replies.size();
    return n;
  }

  // Polls until at least n replies are there. More than n passes too, so callers compare the exact
  // replies afterwards.
  static bool WaitForChat(const td::Peer& peer, size_t n) {
    for (auto until = Clock::now() + kWait; Clock::now() < until;) {
      if (CountChat(peer) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  td::ScopedEnv env_;
  testutil::LogCapture log_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<td::HttpDouble> backend_;
  std::shared_ptr<config::Config> cfg_;
  size_t connections_ = 0;
};

TEST_F(ChatAgentTest, ConcurrentRequestsInterleaveAndTakeNoJobSlot) {
  // Each request's answer: three tokens, each released by its own step, so
  // that the two answers alternate on the control channel.
  auto gate = std::make_shared<Gate>();
  ServeBackend([gate](const td::HttpRequest& r) {
    const std::string who = json::Value::parse(r.body)["model"];
    const int offset = who == "A" ? 0 : 1;
    // Created for each request and shared by pointer, so that copies of the callback go on
    // counting together.
    auto step = std::make_shared<int>(0);
    td::HttpResponse a = chat::Streamed({});
    a.next_chunk = [gate, who, offset, step]() -> std::optional<std::string> {
      // The body ends without [DONE] after the third token; the relay still sends a done reply.
      if (*step == 3) return std::nullopt;
      const int n = (*step)++;
      // A takes the odd steps and B the even ones: token 1 of B waits for step 2 * 1 + 1 + 1 = 4.
      if (!gate->Pass(2 * n + offset + 1)) return std::nullopt;
      return chat::Event(chat::TokenChunk(who + std::to_string(n)));
    };
    return a;
  });
  Connection c = Connect();
  ASSERT_TRUE(c.peer);
  // Every job slot is taken; chat requests do not need one.
  ASSERT_TRUE(c.agent->sem().Enqueue([] {}));

  c.peer->SendText(R"({"type":"realtime.chat.request","requestId":"rA","model":"A","messages":[]})");
  c.peer->SendText(R"({"type":"realtime.chat.request","requestId":"rB","model":"B","messages":[]})");
  // Both streams have to be open before the first step, otherwise the answers could simply follow
  // one another.
  ASSERT_TRUE(backend_->WaitForRequests(2, kWait));
  for (int step = 1; step <= 6; ++step) {
    gate->Open(1);
    // The next step opens only after this token has arrived, which makes the order on the channel
    // certain.
    ASSERT_TRUE(WaitForChat(*c.peer, static_cast<size_t>(step))) << "step " << step;
  }
  // Six tokens and two done replies.
  ASSERT_TRUE(WaitForChat(*c.peer, 8));

  // Both streamed at once: the replies alternate, each request's in order.
  std::vector<std::string> tokens;
  for (const auto& m : c.peer->Messages()) {
    auto v = json::ParseObject(m.data);
    if (v && v->value("type", "") == "realtime.chat.token") tokens.push_back(v->value("text", ""));
  }
  EXPECT_THAT(tokens, ::testing::ElementsAre("A0", "B0", "A1", "B1", "A2", "B2"));
  auto by_id = ChatReplies(*c.peer);
  EXPECT_THAT(Reduce(by_id["rA"], "rA"), ::testing::ElementsAre(Token("A0"), Token("A1"), Token("A2"), Done()));
  EXPECT_THAT(Reduce(by_id["rB"], "rB"), ::testing::ElementsAre(Token("B0"), Token("B1"), Token("B2"), Done()));

  // Ends the agent from the server side; Start then returns an error, so get() does not block.
  c.peer->SendText(R"({"type":"hello.rejected"})");
  EXPECT_FALSE(c.result.get());
}

TEST_F(ChatAgentTest, AStreamOutlivesItsControlConnection) {
  // After the first token the backend waits for the test, then sends far
  // more than socket buffers hold (comment lines, skipped) and a last
  // token: its final piece only goes out if the proxy keeps reading.
  constexpr int kFiller = 48;  // MiB
  auto gate = std::make_shared<Gate>();
  // Shared because a promise cannot be copied, while the handler and its callbacks are stored as
  // copyable functions.
  auto last_sent = std::make_shared<std::promise<void>>();
  auto last_sent_future = last_sent->get_future();
  ServeBackend([gate, last_sent](const td::HttpRequest&) {
    auto step = std::make_shared<int>(0);
    td::HttpResponse a = chat::Streamed({});
    a.next_chunk = [gate, step]() -> std::optional<std::string> {
      const int n = (*step)++;
      if (n == 0) return chat::Event(chat::TokenChunk("before"));
      if (n == 1 && !gate->Pass(1)) return std::nullopt;
      // Two bytes of prefix, 2^20 - 3 of filler and the line feed make exactly 1 MiB. Calls 1 to
      // 48 send such a line, call 49 the last token, and call 50 ends the body.
      if (n <= kFiller) return ": " + std::string((1 << 20) - 3, 'f') + "\n";
      if (n == kFiller + 1) return chat::Event(chat::TokenChunk("after")) + chat::Event("[DONE]");
      return std::nullopt;
    };
    a.on_chunk_sent = [last_sent](size_t index) {
      // Index 49 is the piece with the last token. A promise can be set only once, which holds
      // because the test sends a single chat request.
      if (index == kFiller + 1) last_sent->set_value();
    };
    return a;
  });

  Connection first = Connect();
  ASSERT_TRUE(first.peer);
  first.peer->SendText(R"({"type":"realtime.chat.request","requestId":"r1","model":"m"})");
  // The stream must be running before the connection is dropped.
  ASSERT_TRUE(WaitForChat(*first.peer, 1));

  // The control connection ends; the start command would connect again.
  first.peer->Drop();
  // Start has returned by now, while the relay it began is still waiting at the gate.
  EXPECT_FALSE(first.result.get());
  Connection next = Connect();
  ASSERT_TRUE(next.peer);

  gate->Open(1);
  // Longer than kWait, since 48 MiB have to pass through first.
  ASSERT_EQ(last_sent_future.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stream was not read to its end";
  // Its later replies went nowhere: not to the ended connection, not to the
  // next one.
  std::this_thread::sleep_for(200ms);
  // The absence of a reply cannot be waited for, hence the pause above. Neither "after" nor a done
  // or error reply may have been recorded for the ended connection.
  EXPECT_THAT(Reduce(ChatReplies(*first.peer)["r1"], "r1"), ::testing::ElementsAre(Token("before")));
  EXPECT_EQ(CountChat(*next.peer), 0u);

  next.peer->SendText(R"({"type":"hello.rejected"})");
  EXPECT_FALSE(next.result.get());
}

}  // namespace
}  // namespace talvoro::agent
