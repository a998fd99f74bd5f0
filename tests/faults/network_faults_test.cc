// Network faults met by the real node: `talvoro-node start` against an API
// server that misbehaves on the wire and a chat backend that breaks off,
// stalls or never ends a line, while pushed work runs. Each fault must end
// the way the node promises: the control connection ends with the error,
// which is logged, and the next one follows 5 s later; a chat request ends
// with exactly one final reply and leaves the connection alone. Nothing may
// crash, and no descriptor or thread may stay behind in the node, which is
// watched from outside through /proc/<pid>.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/support/proc_counts.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/connection_ends.h"
#include "tests/support/http_double.h"

#if defined(__SANITIZE_THREAD__)
#define TALVORO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVORO_TSAN 1
#endif
#endif
#if defined(TALVORO_TSAN) || defined(__SANITIZE_ADDRESS__)
#define TALVORO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVORO_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
namespace td = talvoro::testing;
namespace chat = talvoro::testing::chat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using ::testing::StartsWith;

// Upper bound of every wait for something that must happen; a passing run
// never comes near it.
constexpr auto kWait = 30s;
constexpr std::size_t kMiB = 1024 * 1024;
// Memory figures are only meaningful without a sanitizer's allocator.
#ifdef TALVORO_SANITIZED
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
#ifdef TALVORO_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

using td::Eventually;

// ---- the node seen from outside ---------------------------------------------

using td::Threads;

// A "Vm...:" figure of /proc/<pid>/status in KiB, or -1.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

// `talvoro-node start` with its standard error in a file, killed at the end.
// ---- the chat backend --------------------------------------------------------

// A stream that sends a token of `bytes` bytes every 50 ms, numbered from 0
// ("<n>:xxx..."), until it is released; then the body ends.
struct Ticker {
  std::atomic<bool> released{false};
  std::atomic<int> pieces{0};
  std::atomic<int> ended{0};
};

td::HttpResponse Ticking(const std::shared_ptr<Ticker>& ticker, std::size_t bytes) {
  td::HttpResponse r = chat::Streamed({});
  auto next = std::make_shared<int>(0);
  r.next_chunk = [ticker, next, bytes]() -> std::optional<std::string> {
    if (*next > 0) std::this_thread::sleep_for(50ms);
    if (ticker->released) {
      ++ticker->ended;
      return std::nullopt;
    }
    ++ticker->pieces;
    return chat::Event(chat::TokenChunk(std::to_string((*next)++) + ":" + std::string(bytes, 'x')));
  };
  return r;
}

// The "model" member of a chat request's body. The node writes the body
// compactly with "model" after "messages", so the last "model" key is it;
// found without parsing, since some bodies are 100 MiB.
std::string ModelOf(const td::HttpRequest& r) {
  constexpr std::string_view kKey = "\"model\":\"";
  const auto at = r.body.rfind(kKey);
  if (at == std::string::npos) return "";
  const auto start = at + kKey.size();
  return r.body.substr(start, r.body.find('"', start) - start);
}

// ---- what reached the API server ---------------------------------------------

// Every message of one connection, parsed; each must be one whole JSON
// object followed by a line feed (messages never mix).
std::vector<Json> Parsed(const td::Peer& peer) {
  std::vector<Json> out;
  for (const auto& m : peer.Messages()) {
    Json v = Json::parse(m.data, nullptr, false);
    EXPECT_TRUE(v.is_object() && !m.data.empty() && m.data.back() == '\n')
        << "not one whole control message: " << m.data.substr(0, 200);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Json> ChatReplies(const td::Peer& peer, const std::string& request_id) {
  std::vector<Json> out;
  for (Json& v : Parsed(peer)) {
    if (v.value("type", "").rfind("realtime.chat.", 0) == 0 && v.value("requestId", "") == request_id) {
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::size_t CountType(const td::Peer& peer, const std::string& type) {
  std::size_t n = 0;
  for (const Json& v : Parsed(peer)) n += v.value("type", "") == type ? 1 : 0;
  return n;
}

std::string ChatRequest(const std::string& id, const std::string& model,
                        const std::string& content = "hi") {
  return Json{{"type", "realtime.chat.request"},
              {"requestId", id},
              {"model", model},
              {"messages", Json::array({{{"role", "user"}, {"content", content}}})}}
      .dump();
}

// One chat request's replies reduced to "token:<text>", "done" and
// "error:<message>", in order.
std::vector<std::string> Outcome(const std::vector<Json>& replies) {
  std::vector<std::string> out;
  for (const Json& r : replies) {
    const std::string type = r.value("type", "");
    if (type == "realtime.chat.token") {
      out.push_back("token:" + r.value("text", ""));
    } else if (type == "realtime.chat.done") {
      out.push_back("done");
    } else {
      out.push_back("error:" + r.value("message", ""));
    }
  }
  return out;
}

bool Final(const std::string& reply) { return reply == "done" || reply.rfind("error:", 0) == 0; }

// The numbers of the ticking tokens, which must be 0, 1, 2, ... without gaps.
std::vector<int> TickNumbers(const std::vector<Json>& replies) {
  std::vector<int> numbers;
  for (const Json& r : replies) {
    if (r.value("type", "") != "realtime.chat.token") continue;
    const std::string text = r.value("text", "");
    numbers.push_back(std::stoi(text.substr(0, text.find(':'))));
  }
  return numbers;
}

// ---- the fixture ---------------------------------------------------------------

const std::regex kConnected("connected as node n-1");
const std::regex kHelloOk("hello\\.ok \u2014 online");
const std::regex kAnyStopped("agent stopped: .* \u2014 reconnecting in 5s");

// The node under test with its two peers. Members are public so that the
// fault tables below can reach them.
class NodeFaultTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (ticker_) ticker_->released = true;
    node_.reset();  // before the servers it talks to
    peers_.clear();
    server_.reset();
    backend_.reset();
  }

  // Starts the doubles and the node, waits for its first connection, and
  // records what the node holds while connected and idle.
  void StartNode(bool tls = false) {
    td::ApiServerDouble::Options options;
    // Small, so that a write of the node blocks soon once the server stops
    // reading.
    options.receive_buffer_bytes = 16 * 1024;
    td::EnvChanges env;
    if (tls) {
      auto cert = td::TestCertificate::Generate({"localhost"}, {"127.0.0.1"});
      ASSERT_TRUE(cert) << cert.error().message();
      const fs::path trusted = dir_.path() / "trusted.pem";
      ASSERT_TRUE(cert->WriteCertFile(trusted.string()));
      env = {{"SSL_CERT_FILE", trusted.string()}, {"SSL_CERT_DIR", dir_.path().string()}};
      options.tls = true;
      options.certificate = *cert;
    }
    auto server = td::ApiServerDouble::Start(options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);

    ticker_ = std::make_shared<Ticker>();
    auto backend = td::HttpDouble::Start([this](const td::HttpRequest& r) { return Answer(r); });
    ASSERT_TRUE(backend) << backend.error().message();
    backend_ = std::move(*backend);

    // Realtime is off, so the greeting asks the backend nothing; chat
    // requests are served all the same.
    const std::string config = dir_.Write(
        "node.yaml", "node:\n"
                     "    name: fault-node\n"
                     "    apiUrl: " + server_->HTTPBase() + "\n"
                     "    nodeId: n-1\n"
                     "    nodeKey: fault-key\n"
                     "    modes: [grid, realtime]\n"
                     "    maxConcurrentJobs: 1\n"
                     "    workingDir: " + (dir_.path() / "work").string() + "\n"
                     "realtime:\n"
                     "    enabled: false\n"
                     "    baseUrl: " + backend_->URL() + "/v1\n");
    node_ = std::make_unique<td::Program>(td::ProgramOptions{
        .args = {"start", "--config", config},
        .env = std::move(env),
        .out = dir_.path() / "node.log",
        .err = dir_.path() / "node.log"});
    ASSERT_GT(node_->pid(), 0);
    ASSERT_NO_FATAL_FAILURE(WaitForConnection(0));
    // Main thread, shutdown watcher, heartbeat (and a sanitizer's own).
    idle_threads_ = Threads(node_->pid());

    // A first chat request, so that whatever the node sets up once, on
    // first use, counts as what it keeps.
    peer(0).SendText(ChatRequest("warm-up", "short"));
    ASSERT_TRUE(Eventually([&] { return ChatReplies(peer(0), "warm-up").size() == 3; }));
    ASSERT_TRUE(Eventually([&] { return Threads(node_->pid()) == idle_threads_; }))
        << "the chat's thread did not end";
    idle_fds_ = td::OpenFdTargets(node_->pid());
  }

  // Waits for the index-th connection and its greeting.
  void WaitForConnection(std::size_t index) {
    auto p = server_->WaitForPeer(index, kWait);
    ASSERT_TRUE(p) << "no connection " << index << "\n" << Joined(node_->Log());
    ASSERT_TRUE(p->WaitForMessages(1, kWait)) << "no greeting";
    const Json hello = Json::parse(p->Messages()[0].data, nullptr, false);
    ASSERT_TRUE(hello.is_object());
    EXPECT_EQ(hello.value("type", ""), "node.hello");
    peers_.push_back(std::move(p));
    // Logged once the greeting went out and the heartbeat started.
    ASSERT_TRUE(node_->WaitForLog(kConnected, index + 1)) << Joined(node_->Log());
  }

  td::Peer& peer(std::size_t index) { return *peers_.at(index); }

  // Every thread and descriptor that served the faulted work is gone: the
  // node holds what it held while idle (the connection's socket, its
  // heartbeat and shutdown watcher).
  void ExpectNothingLeftBehind() {
    const pid_t pid = node_->pid();
    EXPECT_TRUE(Eventually([&] { return Threads(pid) == idle_threads_; }))
        << Threads(pid) << " threads, " << idle_threads_ << " when idle";
    EXPECT_TRUE(Eventually([&] { return td::OpenFdTargets(pid).size() == idle_fds_.size(); }))
        << "open now:\n" << Joined(td::OpenFdTargets(pid)) << "when idle:\n" << Joined(idle_fds_);
  }

  // False, failing the test with the node's log, once the node has ended
  // (it never ends by itself).
  bool NodeAlive() {
    if (node_->Running()) return true;
    ADD_FAILURE() << "talvoro-node ended: status " << node_->Wait(0ms).value_or(-1) << "\n"
                  << node_->Output();
    return false;
  }

  // The node's log lines after the start-up sweep's note, which comes first
  // where this machine's engine does not answer; these tests look at what
  // follows.
  std::vector<std::string> NodeLog() const {
    auto messages = node_->Log();
    if (!messages.empty() && messages.front().rfind("start-up sweep skipped: ", 0) == 0) {
      messages.erase(messages.begin());
    }
    return messages;
  }

  // Every log line is one the node writes on these paths: nothing else (no
  // crash or sanitizer report) reached standard error.
  void ExpectOnlyKnownLogLines() {
    for (const std::string& line : NodeLog()) {
      EXPECT_TRUE(std::regex_match(line, kConnected) || std::regex_match(line, kHelloOk) ||
                  std::regex_match(line, kAnyStopped))
          << "unexpected log line: " << line;
    }
  }

  long RssKiB() const { return StatusKiB(node_->pid(), "VmRSS"); }

  // The backend's answers, by the request's model.
  td::HttpResponse Answer(const td::HttpRequest& r) {
    const std::string model = ModelOf(r);
    if (model.rfind("tick:", 0) == 0) return Ticking(ticker_, std::stoul(model.substr(5)));
    if (model == "size") {
      return chat::Streamed({{0ms, chat::Event(chat::TokenChunk(std::to_string(r.body.size())))}});
    }
    if (model == "short") return chat::Streamed(chat::Split(chat::Answer({"hel", "lo"}), 16));
    if (extra_) return extra_(r);
    td::HttpResponse none;
    none.status = 404;
    return none;
  }

  td::TempDir dir_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<td::HttpDouble> backend_;
  td::HttpHandler extra_;  // more answers; set before StartNode
  std::shared_ptr<Ticker> ticker_;
  std::unique_ptr<td::Program> node_;
  std::vector<std::shared_ptr<td::Peer>> peers_;
  std::size_t idle_threads_ = 0;
  std::vector<std::string> idle_fds_;
};

// ---- faults of the API server ------------------------------------------------

struct ApiFault {
  const char* name;
  bool tls;
  // Size of each token of the chat that runs while the fault hits.
  std::size_t token_bytes;
  // What happens on the connection first; the connection must survive it.
  std::function<void(NodeFaultTest&, td::Peer&)> run_up;
  // The step that ends the connection.
  std::function<void(td::Peer&)> end;
  // The error that ends the connection, as logged in "agent stopped: %v"
  // (a regular expression).
  std::string error;
  // The close code the node answers with, when it sends a close frame.
  std::optional<int> close_reply;
};

void PrintTo(const ApiFault& fault, std::ostream* os) { *os << fault.name; }

class ApiServerFaultTest : public NodeFaultTest,
                           public ::testing::WithParamInterface<ApiFault> {};

TEST_P(ApiServerFaultTest, EndsTheConnectionAndTheNodeConnectsAgain) {
  const ApiFault& fault = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartNode(fault.tls));
  td::Peer& first = peer(0);

  // Pushed work runs when the fault hits: a chat whose answer keeps coming.
  first.SendText(ChatRequest("tick", "tick:" + std::to_string(fault.token_bytes)));
  ASSERT_TRUE(Eventually([&] { return !ChatReplies(first, "tick").empty(); }));

  if (fault.run_up) {
    ASSERT_NO_FATAL_FAILURE(fault.run_up(*this, first));
    ASSERT_TRUE(NodeAlive());
    EXPECT_EQ(node_->CountLog(kAnyStopped), 0u) << "the connection did not survive the run-up";
  }

  const auto ended_at = Clock::now();
  fault.end(first);
  const std::regex stopped("agent stopped: " + fault.error + " \u2014 reconnecting in 5s");
  ASSERT_TRUE(node_->WaitForLog(stopped, 1)) << Joined(node_->Log());
  if (fault.close_reply) {
    auto reply = first.WaitForFrame(td::kOpClose, kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->CloseCode(), fault.close_reply);
    EXPECT_TRUE(reply->masked);
  }
  EXPECT_TRUE(first.WaitForClosed(kWait));

  // The next connection comes after the pause.
  ASSERT_NO_FATAL_FAILURE(WaitForConnection(1));
  EXPECT_GE(Clock::now() - ended_at, 5s);

  // The chat of the ended connection runs on to the end of its answer; none
  // of its replies reaches the new connection.
  ticker_->released = true;
  ASSERT_TRUE(Eventually([&] { return ticker_->ended == 1; }));
  ExpectNothingLeftBehind();
  EXPECT_TRUE(ChatReplies(peer(1), "tick").empty());
  // On the first connection: tokens 0, 1, 2, ... whole, in order, no gap.
  const std::vector<int> ticks = TickNumbers(ChatReplies(first, "tick"));
  for (std::size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], static_cast<int>(i));

  EXPECT_TRUE(NodeAlive());
  EXPECT_EQ(node_->CountLog(kAnyStopped), 1u) << Joined(node_->Log());
  EXPECT_EQ(node_->CountLog(kConnected), 2u) << Joined(node_->Log());
  ExpectOnlyKnownLogLines();
}

// The server stops reading while the node is in the middle of writing a
// large message (the chat's tokens are 256 KiB each, 64 frames): the write
// blocks for as long as the server does not read, and nothing times it out.
// The node still reads meanwhile.
void StopReadingMidMessage(NodeFaultTest& t, td::Peer& p) {
  p.StopReading();
  // Once the node's write is stuck, it stops taking the answer from the
  // backend: the backend's pieces stop for a whole second.
  int last = -1;
  ASSERT_TRUE(Eventually([&] {
    const int now = t.ticker_->pieces;
    if (now != last) {
      last = now;
      return false;
    }
    std::this_thread::sleep_for(1s);
    return t.ticker_->pieces == now;
  })) << "the node's writes never blocked";
  p.SendText(R"({"type":"hello.ok"})");
  ASSERT_TRUE(t.node_->WaitForLog(kHelloOk, 1));
}

// 20,000 pings back to back while the chat streams: each is answered with
// its payload, the chat's tokens keep coming, and the node's memory does not
// grow with the flood.
void PingFlood(NodeFaultTest& t, td::Peer& p) {
  constexpr std::size_t kPings = 20000;
  const long rss_before = t.RssKiB();
  const std::size_t tokens_before = ChatReplies(p, "tick").size();
  std::string flood;
  for (std::size_t i = 0; i < kPings; ++i) {
    const std::string payload = "flood " + std::to_string(i);
    flood += static_cast<char>(0x80 | td::kOpPing);
    flood += static_cast<char>(payload.size());
    flood += payload;
  }
  p.SendRaw(std::move(flood));
  // The node reads in order: once this is logged, every ping was taken.
  p.SendText(R"({"type":"hello.ok"})");
  ASSERT_TRUE(t.node_->WaitForLog(kHelloOk, 1, 120s));

  std::vector<std::string> pongs;
  Eventually([&] {
    pongs.clear();
    for (const auto& f : p.Frames()) {
      if (f.opcode == td::kOpPong) pongs.push_back(f.payload);
    }
    return pongs.size() == kPings;
  });
  // A pong that cannot go out within a second is given up, which a loaded
  // machine may cause now and then; the others come in the pings' order.
  EXPECT_GE(pongs.size(), kPings * 9 / 10);
  int next = 0;
  for (const std::string& pong : pongs) {
    ASSERT_THAT(pong, StartsWith("flood "));
    const int n = std::stoi(pong.substr(6));
    ASSERT_GE(n, next);
    next = n + 1;
  }
  EXPECT_TRUE(Eventually([&] { return ChatReplies(p, "tick").size() > tokens_before + 2; }));
  if (kMeasureMemory) {
    EXPECT_LT(t.RssKiB() - rss_before, 16 * 1024) << "KiB";
  }
}

// 100 MiB messages, each held whole as it must be: a chat request carrying
// 100 MiB (forwarded to the backend and answered), 100 MiB of binary junk in
// 1 MiB fragments (skipped), and the chat request again. The memory each
// took is given back: the node keeps no message, and the last costs no more
// than the first. Under a sanitizer the figures mean nothing and the
// request goes once; under ThreadSanitizer, which makes the byte-by-byte
// work on 100 MiB of JSON take minutes, only the junk goes.
void HundredMiBMessages(NodeFaultTest& t, td::Peer& p) {
  const std::string content(100 * kMiB, 'm');
  const std::size_t body_size =
      std::string(R"({"messages":[{"content":"","role":"user"}],"model":"size","stream":true})")
          .size() + content.size();
  // Put together by hand: the content needs no escaping. The ids have one
  // length, so that the next one can be written over the last.
  const std::string head = R"({"type":"realtime.chat.request","requestId":")";
  std::string request = head + R"(big-1","model":"size","messages":[{"role":"user","content":")" +
                        content + "\"}]}";
  const auto chat_round = [&](const std::string& id) {
    request.replace(head.size(), id.size(), id);
    p.SendText(request);
    ASSERT_TRUE(Eventually([&] { return ChatReplies(p, id).size() == 2; }, 300s));
    EXPECT_THAT(Outcome(ChatReplies(p, id)),
                ::testing::ElementsAre("token:" + std::to_string(body_size), "done"));
    // The request's thread frees what it held after its final reply; only
    // the ticking chat's thread runs on.
    ASSERT_TRUE(Eventually([&] { return Threads(t.node_->pid()) == t.idle_threads_ + 1; }));
  };
  const long rss_idle = t.RssKiB();
  if (!kThreadSanitizer) {
    ASSERT_NO_FATAL_FAILURE(chat_round("big-1"));
  }
  const long rss_first = t.RssKiB();

  std::vector<std::string> junk(100, std::string(kMiB, '\xff'));
  p.SendFragmented(td::kOpBinary, std::move(junk));
  p.SendText(R"({"type":"hello.ok"})");
  ASSERT_TRUE(t.node_->WaitForLog(kHelloOk, 1, 300s));
  if (!kMeasureMemory) return;

  ASSERT_NO_FATAL_FAILURE(chat_round("big-2"));
  const long rss_last = t.RssKiB();
  std::printf("node resident KiB: idle %ld, after the first 100 MiB request %ld, "
              "after the last %ld, peak %ld\n",
              rss_idle, rss_first, rss_last, StatusKiB(t.node_->pid(), "VmHWM"));
  EXPECT_LT(rss_last - rss_first, 32 * 1024) << "KiB";
  // What stays is the allocator's cache (glibc keeps up to 64 MiB free in
  // the arena of the threads that served the request), not a message.
  EXPECT_LT(rss_last - rss_idle, 96 * 1024) << "KiB";
}

// The text of a read that failed because the connection broke: an end of
// stream, a reset, or TLS's words for either; or, when a write of the node
// (the chat's tokens, a heartbeat) met the broken connection first, that
// write's error, which ends the connection as well.
const std::string kBroken = "websocket: (unexpected EOF|read: .+|write: .+)";

void Drop(td::Peer& p) { p.Drop(); }

// A frame header announcing 1 TiB, a little of its payload, then the end of
// the connection.
void CloseMidFrame(td::Peer& p) {
  std::string frame("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);
  frame += std::string(1000, 'q');
  p.SendRaw(std::move(frame));
  ASSERT_TRUE(p.WaitForWritesDone(kWait));
  p.Drop();
}

void CloseNormally(td::Peer& p) { p.SendClose(1000); }
void CloseGoingAway(td::Peer& p) { p.SendClose(1001); }
void CloseWithInvalidCode(td::Peer& p) { p.SendClose(1005); }
void ReservedOpcodeInsideAMessage(td::Peer& p) {
  p.SendFrame(td::kOpText, false, R"({"type":"hel)");
  p.SendFrame(0x3, true, "x");
}
void FrameLengthOutOfRange(td::Peer& p) {
  p.SendRaw(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10));
}

constexpr std::size_t kBigTokens = 256 * 1024;
const std::string kProtocolViolation = "websocket: protocol violation: ";

const ApiFault kApiFaults[] = {
    // name, tls, token_bytes, run_up, end, error, close_reply
    {"StopsReadingMidMessage", false, kBigTokens, StopReadingMidMessage, Drop, kBroken,
     std::nullopt},
    {"StopsReadingMidMessageOverTLS", true, kBigTokens, StopReadingMidMessage, Drop, kBroken,
     std::nullopt},
    {"ClosesMidFrame", false, 16, nullptr, CloseMidFrame, kBroken, std::nullopt},
    {"ClosesMidFrameOverTLS", true, 16, nullptr, CloseMidFrame, kBroken, std::nullopt},
    {"FloodsPings", false, 16, PingFlood, CloseNormally, "websocket: close 1000 \\(normal\\)",
     1000},
    {"SendsAReservedOpcodeInsideAMessage", false, 16, nullptr, ReservedOpcodeInsideAMessage,
     kProtocolViolation + "reserved opcode 3", 1002},
    {"SendsAFrameLengthOutOfRange", false, 16, nullptr, FrameLengthOutOfRange,
     kProtocolViolation + "frame length out of range", 1002},
    {"SendsACloseWithAnInvalidCode", false, 16, nullptr, CloseWithInvalidCode,
     kProtocolViolation + "invalid close code 1005", 1002},
    {"Sends100MiBMessages", false, 16, HundredMiBMessages, CloseGoingAway,
     "websocket: close 1001 \\(going away\\)", 1001},
};

INSTANTIATE_TEST_SUITE_P(Faults, ApiServerFaultTest, ::testing::ValuesIn(kApiFaults),
                         [](const ::testing::TestParamInfo<ApiFault>& p) {
                           return std::string(p.param.name);
                         });

// ---- many ends in a row --------------------------------------------------------

// Two dozen connections of one node, each ended right after its greeting
// (dropped, or closed with 1000, 4001 or an empty close frame): every end
// is noticed within 5 s and the node dials again, and it holds afterwards
// what it held while idle. About two minutes (the fixed 5 s pause each
// time), so only in the unsanitized build.
TEST_F(NodeFaultTest, NoticesEveryEndOfManyConnectionsInARow) {
#ifdef TALVORO_SANITIZED
  GTEST_SKIP() << "two minutes of reconnect pauses; run in the release build";
#endif
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_NO_FATAL_FAILURE(td::EndConnectionsRepeatedly(*node_, *server_, 24, kWait, "linux"));
  ASSERT_TRUE(NodeAlive());
  ASSERT_NO_FATAL_FAILURE(WaitForConnection(24));
  ExpectNothingLeftBehind();
}

// ---- faults of the chat backend ------------------------------------------------

// Chat requests whose backends fail in different ways run at once, beside
// a healthy one: each ends with its tokens and exactly one final reply, the
// control connection carries on untouched (heartbeats, pings, more work),
// and nothing of the failed exchanges stays behind in the node. The stall
// runs into the real 30-second wait for response headers.
TEST_F(NodeFaultTest, ChatBackendFaultsEndEachRequestWithOneFinalReply) {
  const std::string never_ending(64 * 1024, 'z');
  extra_ = [never_ending](const td::HttpRequest& r) {
    const std::string model = ModelOf(r);
    if (model == "drops-mid-stream") {
      td::HttpResponse a = chat::Streamed({{0ms, chat::Event(chat::TokenChunk("a"))},
                                           {20ms, chat::Event(chat::TokenChunk("b"))},
                                           {20ms, "data: {\"choices\":[{\"del"}});
      a.break_off = true;
      return a;
    }
    if (model == "stalls-before-headers") {
      td::HttpResponse stall;
      stall.delay = 10min;  // cut short when the backend stops
      return stall;
    }
    if (model == "never-ending-line") {
      td::HttpResponse a = chat::Streamed({{0ms, chat::Event(chat::TokenChunk("first"))}});
      a.next_chunk = [never_ending] { return std::optional<std::string>(never_ending); };
      return a;
    }
    return chat::Streamed(chat::Split(chat::Answer({"all", " is", " well"}), 7, 10ms));
  };
  ASSERT_NO_FATAL_FAILURE(StartNode());
  td::Peer& p = peer(0);
  const long rss_idle = RssKiB();

  const auto started = Clock::now();
  for (const char* model :
       {"healthy", "drops-mid-stream", "stalls-before-headers", "never-ending-line"}) {
    p.SendText(ChatRequest(model, model));
  }
  const auto finished = [&](const std::string& id) {
    const auto replies = Outcome(ChatReplies(p, id));
    return std::count_if(replies.begin(), replies.end(), Final) > 0;
  };
  for (const char* id : {"healthy", "drops-mid-stream", "never-ending-line"}) {
    ASSERT_TRUE(Eventually([&] { return finished(id); })) << id;
  }
  // While the stalled request waits for its headers, the connection serves
  // on: pings are answered, heartbeats go out, a new request is served.
  p.SendPing("still there?");
  auto pong = p.WaitForFrame(td::kOpPong, kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "still there?");
  p.SendText(ChatRequest("meanwhile", "short"));
  ASSERT_TRUE(Eventually([&] { return finished("meanwhile"); }));
  if (Clock::now() - started < 25s) {
    EXPECT_FALSE(finished("stalls-before-headers"));
  }

  ASSERT_TRUE(Eventually([&] { return finished("stalls-before-headers"); }, 60s));
  EXPECT_GE(Clock::now() - started, 29s);
  EXPECT_GE(CountType(p, "node.heartbeat"), 2u);

  const std::string base = backend_->URL() + "/v1";
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"healthy", {"token:all", "token: is", "token: well", "done"}},
      {"meanwhile", {"token:hel", "token:lo", "done"}},
      {"drops-mid-stream", {"token:a", "token:b", "error:stream read error: "}},
      {"stalls-before-headers",
       {"error:backend unreachable: Post \"" + base +
        "/chat/completions\": timeout awaiting response headers"}},
      {"never-ending-line",
       {"token:first", "error:stream read error: line too long (1048576 bytes or more)"}},
  };
  for (const auto& [id, replies] : want) {
    std::vector<std::string> got = Outcome(ChatReplies(p, id));
    ASSERT_EQ(got.size(), replies.size()) << id << ": " << ::testing::PrintToString(got);
    // How the broken stream was cut is curl's to say.
    if (id == "drops-mid-stream") got.back().resize(std::min(got.back().size(), replies.back().size()));
    EXPECT_EQ(got, replies) << id;
  }

  ExpectNothingLeftBehind();
  if (kMeasureMemory) {
    EXPECT_LT(RssKiB() - rss_idle, 16 * 1024) << "KiB";
  }
  EXPECT_TRUE(NodeAlive());
  // The chat proxy logs nothing, and the connection never ended.
  EXPECT_THAT(NodeLog(), ::testing::ElementsAre("connected as node n-1"));
  EXPECT_EQ(server_->ConnectionCount(), 1u);
}

}  // namespace
