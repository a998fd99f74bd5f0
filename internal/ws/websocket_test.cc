#include "internal/ws/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/socket.h"
#include "internal/ws/host_lookup.h"
#include "internal/ws/transport.h"
#include "tests/support/websocket_test_fixture.h"
#include "tests/support/proxies.h"  // kProxyTestHost alone: no proxy is started here

namespace talvoro::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using talvoro::testing::HandshakeMode;
using talvoro::testing::kOpBinary;
using talvoro::testing::kOpClose;
using talvoro::testing::kOpContinuation;
using talvoro::testing::kOpPing;
using talvoro::testing::kOpPong;
using talvoro::testing::kOpText;
using talvoro::testing::WsFrame;

// ---------------------------------------------------------------------------
// Dialling

TEST_F(WebSocketTest, MalformedAddressesFailBeforeAnyConnection) {
  for (const char* url : {"", "http://x", "ws://user:pw@h/", "/ws/nodes", "https://h/ws/nodes"}) {
    SCOPED_TRACE(url);
    auto conn = Dial(url, 2s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "malformed ws or wss URL");
  }
}

TEST_F(WebSocketTest, OpeningHandshakeSendsExactlyTheExpectedRequest) {
  auto server = ApiServerDouble::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message();

  struct Case {
    std::string path;
    std::string target;
  };
  const Case cases[] = {{"/ws/nodes?x=1&y=2", "/ws/nodes?x=1&y=2"}, {"", "/"}};
  std::set<std::string> keys;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    auto conn = Dial((*server)->URL(cases[i].path), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto peer = (*server)->WaitForPeer(i, kWait);
    ASSERT_NE(peer, nullptr);

    EXPECT_EQ(peer->RequestHead().substr(0, peer->RequestHead().find("\r\n")),
              "GET " + cases[i].target + " HTTP/1.1");
    EXPECT_EQ(peer->Header("Host"), "127.0.0.1:" + std::to_string((*server)->port()));
    EXPECT_EQ(peer->Header("Upgrade"), "websocket");
    EXPECT_EQ(peer->Header("Connection"), "Upgrade");
    EXPECT_EQ(peer->Header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(peer->Header("User-Agent"), "talvoro-node/0.1.0");
    // No subprotocol, no extension (so no compression), no credentials.
    for (const char* absent : {"Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Cookie",
                               "Authorization", "Proxy-Authorization"}) {
      EXPECT_EQ(peer->Header(absent), std::nullopt) << absent;
    }
    // 16 random bytes in Base64, fresh for every connection.
    const std::string key = peer->Header("Sec-WebSocket-Key").value_or("");
    ASSERT_EQ(key.size(), 24u) << key;
    unsigned char raw[24];
    EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);
    EXPECT_EQ(key.substr(22), "==");
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), std::size(cases));
}

TEST_F(WebSocketTest, DialToAClosedPortFails) {
  int port = 0;
  {
    auto server = ApiServerDouble::Start();
    ASSERT_TRUE(server.has_value());
    port = (*server)->port();
  }
  auto conn = Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws/nodes", 5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(Lower(conn.error().message()), HasSubstr("refused"));
}

TEST_F(WebSocketTest, AnswerOtherThanAValid101IsABadHandshake) {
  struct Case {
    const char* name;
    HandshakeMode mode;
    int status;
  };
  const Case cases[] = {
      {"403", HandshakeMode::kReject, 403},
      {"200", HandshakeMode::kReject, 200},
      {"101 with a wrong accept key", HandshakeMode::kWrongAcceptKey, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServerDouble::Options options;
    options.handshake = c.mode;
    options.reject_status = c.status;
    auto server = ApiServerDouble::Start(options);
    ASSERT_TRUE(server.has_value());
    auto conn = Dial((*server)->URL(), 10s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "websocket: bad handshake");
    EXPECT_NE((*server)->WaitForPeer(0, kWait), nullptr);
  }
}

// A one-connection server that answers the opening handshake with
// answer(accept key) in a single write, so that whatever follows the head
// arrives together with it.
class RawUpgradeServer {
 public:
  explicit RawUpgradeServer(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port_(acceptor_.local_endpoint().port()) {
    acceptor_.async_accept(socket_, [this](const boost::system::error_code& ec) {
      if (!ec) ReadRequest();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Once the sockets are closed, every pending operation completes without
  // starting another, and run() returns by itself.
  ~RawUpgradeServer() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      socket_.close(ignored);
    });
    guard_.reset();
    thread_.join();
  }
  RawUpgradeServer(const RawUpgradeServer&) = delete;
  RawUpgradeServer& operator=(const RawUpgradeServer&) = delete;

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/nodes"; }

 private:
  void ReadRequest() {
    asio::async_read_until(
        socket_, asio::dynamic_buffer(request_), "\r\n\r\n",
        [this](const boost::system::error_code& ec, std::size_t) {
          if (ec) return;
          const std::string name = "Sec-WebSocket-Key: ";
          const std::size_t at = request_.find(name);
          const std::string key =
              at == std::string::npos ? "" : request_.substr(at + name.size(), 24);
          const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
          unsigned char digest[SHA_DIGEST_LENGTH];
          SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
          std::string accept(28, '\0');
          EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), digest, sizeof digest);
          answer_text_ = answer_(accept);
          asio::async_write(socket_, asio::buffer(answer_text_),
                            [this](const boost::system::error_code& wec, std::size_t) {
                              if (!wec) Hold();
                            });
        });
  }

  // Held open until the client is done.
  void Hold() {
    socket_.async_read_some(asio::buffer(buf_),
                            [this](const boost::system::error_code& ec, std::size_t) {
                              if (!ec) Hold();
                            });
  }

  std::function<std::string(const std::string&)> answer_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
  int port_ = 0;
  std::string request_;
  std::string answer_text_;
  std::array<char, 4096> buf_{};
  std::thread thread_;
};

TEST_F(WebSocketTest, UpgradeAnswerIsCheckedByTokensAndFramesRightAfterItAreKept) {
  struct Case {
    const char* name;
    const char* upgrade;
    const char* connection;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "Upgrade: websocket", "Connection: Upgrade", true},
      {"other case, lists", "upgrade: foo, WebSocket", "CONNECTION: keep-alive,  upgrade ", true},
      {"no Upgrade header", "X-Upgrade: websocket", "Connection: Upgrade", false},
      {"Upgrade names another protocol", "Upgrade: h2c", "Connection: Upgrade", false},
      {"Connection without upgrade", "Upgrade: websocket", "Connection: keep-alive", false},
  };
  // A text frame "hi" sent in the same write as the answer's head.
  const std::string frame("\x81\x02hi", 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpgradeServer server([&](const std::string& accept) {
      return std::string("HTTP/1.1 101 Switching Protocols\r\n") + c.upgrade + "\r\n" +
             c.connection + "\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n" + frame;
    });
    auto conn = Dial(server.URL(), 10s);
    if (!c.ok) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), "websocket: bad handshake");
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->data, "hi");
    (*conn)->Close();
  }
}

TEST_F(WebSocketTest, ServerThatNeverAnswersTheHandshakeTimesOut) {
  ApiServerDouble::Options options;
  options.handshake = HandshakeMode::kNoAnswer;
  auto server = ApiServerDouble::Start(options);
  ASSERT_TRUE(server.has_value());
  auto conn = Dial((*server)->URL(), 300ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message(), HasSubstr("i/o timeout"));
  // The request did arrive: it is the missing answer that timed out.
  auto peer = (*server)->WaitForPeer(0, kWait);
  ASSERT_NE(peer, nullptr);
  // The failed dial leaves nothing open behind.
  EXPECT_TRUE(peer->WaitForClosed(kWait));
}

// A loopback listener that takes connections and never says a word: what
// an overloaded server or a hanging proxy looks like to a client.
class SilentListener {
 public:
  SilentListener()
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port_(acceptor_.local_endpoint().port()) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // As RawUpgradeServer's: run() returns once everything is closed.
  ~SilentListener() {
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& conn : accepted_) conn->socket.close(ignored);
    });
    guard_.reset();
    thread_.join();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

  // Whether a connection came in and sent its first bytes (left unanswered,
  // the connection kept open) within timeout.
  bool FirstBytes(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return got_bytes_; });
  }

 private:
  void Accept() {
    auto conn = std::make_shared<Connection>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      accepted_.push_back(conn);
      conn->socket.async_read_some(
          asio::buffer(conn->first_bytes),
          [this](const boost::system::error_code& rec, std::size_t n) {
            if (rec || n == 0) return;
            {
              std::lock_guard<std::mutex> lock(mu_);
              got_bytes_ = true;
            }
            cv_.notify_all();
          });
      Accept();
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  tcp::acceptor acceptor_;
  int port_ = 0;
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::array<char, 512> first_bytes{};
  };
  // Kept open, unanswered; the io thread's, like stopping_.
  std::vector<std::shared_ptr<Connection>> accepted_;
  bool stopping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_bytes_ = false;
  std::thread thread_;
};

// A stop requested on the dial's token ends it at the step it waits at, at
// once, with that step's error; a stop requested before the dial ends it at
// its first step, the name lookup (which on loopback never waits long
// enough to be caught in the middle).
TEST_F(WebSocketTest, StopEndsTheDialAtTheStepItWaitsAt) {
  // A name that is not loopback's, which is always reached directly, and
  // that resolves to it (scripts/test.sh maps it in /etc/hosts).
  const std::string host(talvoro::testing::kProxyTestHost);
  auto addresses = ResolveHost(host, kWait);
  ASSERT_TRUE(addresses.has_value()) << addresses.error().message();
  ASSERT_THAT(*addresses, ::testing::Contains("127.0.0.1"));
  enum class Via { kDirect, kSilentHTTPProxy, kSilentSOCKS5Proxy };
  const struct {
    const char* what;
    Via via;
    bool tls;
    bool stop_before;
    std::string error;  // {port}: the silent listener's
  } cases[] = {
      {"upgrade", Via::kDirect, false, false, "websocket handshake: cancelled"},
      {"TLS", Via::kDirect, true, false, "tls handshake with 127.0.0.1: cancelled"},
      {"HTTP CONNECT", Via::kSilentHTTPProxy, false, false,
       "proxy http://127.0.0.1:{port}: cancelled"},
      {"SOCKS5 greeting", Via::kSilentSOCKS5Proxy, false, false,
       "proxy socks5://127.0.0.1:{port}: cancelled"},
      {"name lookup", Via::kDirect, false, true, "lookup " + host + ": cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    const std::string port = std::to_string(silent.port());
    std::string target = "127.0.0.1:" + port;
    if (c.via != Via::kDirect) {
      target = host + ":1";
      SetEnv("HTTP_PROXY", std::string(c.via == Via::kSilentHTTPProxy ? "http" : "socks5") +
                               "://127.0.0.1:" + port);
    } else if (c.stop_before) {
      target = host + ":" + port;
    }
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    auto dialed = std::async(std::launch::async, [&] {
      return Dial(std::string(c.tls ? "wss://" : "ws://") + target + "/ws/nodes", 45s,
                  stop.get_token());
    });
    if (!c.stop_before) {
      ASSERT_TRUE(silent.FirstBytes(kWait)) << "the dial sent nothing";
      stop.request_stop();
    }
    ASSERT_EQ(dialed.wait_for(kWait), std::future_status::ready) << "the stop did not end the dial";
    auto conn = dialed.get();
    ASSERT_FALSE(conn.has_value());
    std::string error = c.error;
    if (auto at = error.find("{port}"); at != std::string::npos) error.replace(at, 6, port);
    EXPECT_EQ(conn.error().message(), error);
    SetEnv("HTTP_PROXY", std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Messages

TEST_F(WebSocketTest, TextAndBinaryMessagesRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(Connect());

  const std::string hello = "{\"type\":\"node.hello\",\"x\":\"\xC3\xA9\"}\n";
  ASSERT_TRUE(conn_->WriteText(hello).has_value());
  ASSERT_TRUE(peer_->WaitForMessages(1, kWait));
  EXPECT_FALSE(peer_->Messages()[0].binary);
  EXPECT_EQ(peer_->Messages()[0].data, hello);
  const WsFrame f = peer_->Frames()[0];
  EXPECT_EQ(f.opcode, kOpText);
  EXPECT_TRUE(f.fin);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(f.rsv, 0);

  peer_->SendText("{\"type\":\"hello.ok\"}");
  auto text = conn_->Read();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "{\"type\":\"hello.ok\"}");

  const std::string bytes("\0\x01\xFF{}", 5);
  peer_->SendBinary(bytes);
  auto binary = conn_->Read();
  ASSERT_TRUE(binary.has_value()) << binary.error().message();
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, bytes);

  peer_->SendText("");
  auto empty = conn_->Read();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data, "");
}

TEST_F(WebSocketTest, WritesGoOutInMaskedFramesOfAtMost4096Bytes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::size_t sizes[] = {0, 1, 4096, 4097, 10000};
  std::size_t frames_before = 0;
  std::set<std::uint32_t> keys;
  std::size_t frame_count = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::size_t n = sizes[i];
    SCOPED_TRACE(n);
    const std::string data = Pattern(n);
    ASSERT_TRUE(conn_->WriteText(data).has_value());
    ASSERT_TRUE(peer_->WaitForMessages(i + 1, kWait));
    EXPECT_EQ(peer_->Messages()[i].data, data);
    EXPECT_FALSE(peer_->Messages()[i].binary);

    const auto all = peer_->Frames();
    const std::vector<WsFrame> frames(all.begin() + static_cast<std::ptrdiff_t>(frames_before),
                                      all.end());
    frames_before = all.size();
    const std::size_t expected = std::max<std::size_t>(1, (n + 4095) / 4096);
    ASSERT_EQ(frames.size(), expected);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].opcode, k == 0 ? kOpText : kOpContinuation);
      EXPECT_EQ(frames[k].fin, k + 1 == frames.size());
      EXPECT_TRUE(frames[k].masked);
      EXPECT_EQ(frames[k].rsv, 0);
      EXPECT_EQ(frames[k].length, k + 1 < frames.size() ? 4096u : n - 4096 * k);
      keys.insert(frames[k].mask_key);
      ++frame_count;
    }
  }
  // A fresh random key for every frame (equal keys by chance: about 2^-32
  // per pair).
  EXPECT_GE(keys.size(), frame_count - 1);
}

// Several messages written together are framed one by one exactly as
// WriteText frames each, whole and in order, also across the bound of one
// batch; once the connection is closed nothing more goes out.
TEST_F(WebSocketTest, SeveralMessagesWrittenTogetherAreFramedLikeSingleOnes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::size_t sizes[] = {0, 1, 100, 4096, 4097, 70000, 5, 65536, 12};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < std::size(sizes); ++i) data.push_back(Pattern(sizes[i]));
  // Distinct contents, so that a swapped or repeated message shows.
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (!data[i].empty()) data[i][0] = static_cast<char>('A' + i);
  }
  const std::vector<std::string_view> views(data.begin(), data.end());
  std::size_t written = 99;
  ASSERT_TRUE(conn_->WriteTexts(views, written).has_value());
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(peer_->WaitForMessages(data.size(), kWait));
  const auto messages = peer_->Messages();
  ASSERT_EQ(messages.size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_TRUE(messages[i].data == data[i]) << "message " << i;
    EXPECT_FALSE(messages[i].binary);
  }
  const auto frames = peer_->Frames();
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::size_t expected = std::max<std::size_t>(1, (n + 4095) / 4096);
    ASSERT_LE(at + expected, frames.size());
    for (std::size_t k = 0; k < expected; ++k, ++at) {
      EXPECT_EQ(frames[at].opcode, k == 0 ? kOpText : kOpContinuation);
      EXPECT_EQ(frames[at].fin, k + 1 == expected);
      EXPECT_TRUE(frames[at].masked);
      EXPECT_EQ(frames[at].length, k + 1 < expected ? 4096u : n - 4096 * k);
    }
  }
  EXPECT_EQ(at, frames.size());

  conn_->Close();
  ASSERT_FALSE(conn_->WriteTexts(views, written).has_value());
  EXPECT_EQ(written, 0u);
}

TEST_F(WebSocketTest, ReadsFragmentedAndHugeMessagesWhole) {
  ASSERT_NO_FATAL_FAILURE(Connect());

  peer_->SendFragmented(kOpText, {"{\"type\":", "", "\"job.assign\"}"});
  auto text = conn_->Read();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "{\"type\":\"job.assign\"}");

  // A ping between the fragments of a message is answered and does not
  // disturb the message.
  peer_->SendFrame(kOpBinary, false, std::string("\x01\x02", 2));
  peer_->SendPing("mid");
  peer_->SendFrame(kOpContinuation, true, std::string("\x03", 1));
  auto binary = conn_->Read();
  ASSERT_TRUE(binary.has_value()) << binary.error().message();
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, std::string("\x01\x02\x03", 3));
  auto pong = peer_->WaitForFrame(kOpPong, kWait);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->payload, "mid");

  // Larger than the library's default message limit (16 MiB), once as a
  // single frame and once in fragments.
  const std::string huge = Pattern(20 * 1024 * 1024);
  peer_->SendBinary(huge);
  auto big = conn_->Read();
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->data.size(), huge.size());
  EXPECT_TRUE(big->data == huge);

  std::vector<std::string> pieces;
  for (std::size_t off = 0; off < huge.size(); off += 3 * 1024 * 1024) {
    pieces.push_back(huge.substr(off, 3 * 1024 * 1024));
  }
  peer_->SendFragmented(kOpBinary, std::move(pieces));
  auto big_fragmented = conn_->Read();
  ASSERT_TRUE(big_fragmented.has_value()) << big_fragmented.error().message();
  EXPECT_TRUE(big_fragmented->binary);
  EXPECT_TRUE(big_fragmented->data == huge);
}

// A ping arriving while a long fragmented write is stuck is answered between
// two frames of that write, with the ping's payload.
TEST_F(WebSocketTest, PingIsAnsweredWhileAWriteIsInProgress) {
  ASSERT_NO_FATAL_FAILURE(Connect(SmallReceiveBuffer()));
  auto reader = std::async(std::launch::async, [this] { return conn_->Read(); });

  // The write cannot finish while the server does not read.
  const std::string big = Pattern(kBlockingWrite);
  peer_->StopReading();
  auto writer = std::async(std::launch::async, [&] { return conn_->WriteText(big); });
  ASSERT_TRUE(peer_->WaitForFrames(1, kWait));

  peer_->SendPing("are you there");
  ASSERT_TRUE(peer_->WaitForWritesDone(kWait));
  // Give the reading side a moment to take the ping in; this only orders
  // events, nothing is measured. It must stay well below the pong's 1 s
  // write bound, or the pong is rightly dropped.
  std::this_thread::sleep_for(200ms);
  peer_->ResumeReading();

  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(writer.get().has_value());
  ASSERT_TRUE(peer_->WaitForMessages(1, kWait));
  EXPECT_TRUE(peer_->Messages()[0].data == big);

  const auto frames = peer_->Frames();
  std::optional<std::size_t> pong_at;
  std::size_t last_data_at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].opcode == kOpPong && !pong_at) pong_at = i;
    if (frames[i].opcode == kOpText || frames[i].opcode == kOpContinuation) last_data_at = i;
  }
  ASSERT_TRUE(pong_at.has_value());
  EXPECT_EQ(frames[*pong_at].payload, "are you there");
  EXPECT_TRUE(frames[*pong_at].masked);
  EXPECT_GT(*pong_at, 0u);
  EXPECT_LT(*pong_at, last_data_at);

  // The reader never saw the ping; it gets the next message.
  peer_->SendText("after");
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  auto msg = reader.get();
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->data, "after");
}

// A pong cannot go out while a write is stuck in the middle of a frame;
// after its time-out it is dropped whole and the reader carries on.
TEST_F(WebSocketTest, PongThatCannotBeWrittenDoesNotStopTheReader) {
  ASSERT_NO_FATAL_FAILURE(Connect(SmallReceiveBuffer()));
  const std::string big = Pattern(kBlockingWrite);
  peer_->StopReading();
  auto writer = std::async(std::launch::async, [&] { return conn_->WriteText(big); });
  ASSERT_TRUE(peer_->WaitForFrames(1, kWait));
  // Lets the write fill the socket buffers and get stuck inside a frame:
  // no byte has left for 300 ms (on a loaded machine, and under Wine, the
  // filling alone can take longer than that). This only orders events,
  // nothing is measured.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() - conn_->LastWriteProgress() < 300ms) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the write never got stuck";
    std::this_thread::sleep_for(20ms);
  }

  peer_->SendPing("lost");
  peer_->SendText("next");
  auto reader = std::async(std::launch::async, [this] { return conn_->Read(); });
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  auto msg = reader.get();
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->data, "next");
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);

  // The stuck write was not disturbed: it completes and arrives intact.
  peer_->ResumeReading();
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(writer.get().has_value());
  ASSERT_TRUE(peer_->WaitForMessages(1, kWait));
  EXPECT_TRUE(peer_->Messages()[0].data == big);
  ASSERT_TRUE(conn_->WriteText("still open").has_value());
  ASSERT_TRUE(peer_->WaitForMessages(2, kWait));
  EXPECT_EQ(peer_->Messages()[1].data, "still open");
  for (const auto& f : peer_->Frames()) EXPECT_NE(f.opcode, kOpPong);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(WebSocketTest, CloseFrameIsEchoedAndEndsTheRead) {
  struct Case {
    std::optional<int> code;
    std::string reason;
    std::string read_error;
  };
  const Case cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1012, "", "websocket: close 1012 (service restart)"},
      {4001, "", "websocket: close 4001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_error);
    ASSERT_NO_FATAL_FAILURE(Connect());
    peer_->SendClose(c.code, c.reason);
    auto read = conn_->Read();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.read_error);

    // The echo carries the same code and no reason.
    auto echo = peer_->WaitForFrame(kOpClose, kWait);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->CloseCode(), c.code);
    EXPECT_EQ(echo->payload.size(), 2u);
    EXPECT_TRUE(echo->masked);
    EXPECT_TRUE(peer_->WaitForClosed(kWait));

    // After the close frame went out, nothing more is written.
    auto write = conn_->WriteText("{}\n");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message(), "websocket: close sent");
    EXPECT_EQ(peer_->Messages().size(), 0u);
  }
}

TEST_F(WebSocketTest, EmptyCloseFrameEndsTheReadWithNoStatus) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  peer_->SendClose(std::nullopt);
  auto read = conn_->Read();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "websocket: close 1005 (no status)");
  // An empty close frame is answered with an empty one: no code is made up.
  auto echo = peer_->WaitForFrame(kOpClose, kWait);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->CloseCode(), std::nullopt);
  EXPECT_EQ(echo->payload, "");
  EXPECT_TRUE(echo->masked);
  auto write = conn_->WriteText("{}\n");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "websocket: close sent");
}

TEST_F(WebSocketTest, ProtocolViolationIsAnsweredWithClose1002) {
  struct Case {
    const char* name;
    void (*send)(Peer&);
  };
  const Case cases[] = {
      {"reserved opcode", [](Peer& p) { p.SendFrame(0x3, true, "x"); }},
      {"RSV1 without an extension", [](Peer& p) { p.SendFrame(kOpText, true, "x", 4); }},
      {"fragmented ping", [](Peer& p) { p.SendFrame(kOpPing, false, "x"); }},
      {"ping longer than 125 bytes", [](Peer& p) { p.SendPing(std::string(126, 'p')); }},
      {"continuation without a message", [](Peer& p) { p.SendFrame(kOpContinuation, true, "x"); }},
      {"new message inside a fragmented one",
       [](Peer& p) {
         p.SendFrame(kOpText, false, "a");
         p.SendFrame(kOpText, true, "b");
       }},
      {"masked frame from the server",
       [](Peer& p) { p.SendRaw(std::string("\x81\x81\x01\x02\x03\x04\x60", 7)); }},
      {"close code that must not be sent", [](Peer& p) { p.SendClose(1005); }},
      {"close code out of range", [](Peer& p) { p.SendClose(999); }},
      {"close frame with one byte", [](Peer& p) { p.SendFrame(kOpClose, true, "\x03"); }},
      {"close code from the reserved range", [](Peer& p) { p.SendClose(2999); }},
      {"close reason that is not UTF-8", [](Peer& p) { p.SendClose(1000, "bad \xC3\x28"); }},
      {"close reason with an encoded surrogate", [](Peer& p) { p.SendClose(1000, "\xED\xA0\x80"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    c.send(*peer_);
    auto read = conn_->Read();
    ASSERT_FALSE(read.has_value());
    const std::string prefix = "websocket: protocol violation: ";
    ASSERT_THAT(read.error().message(), ::testing::StartsWith(prefix));
    const std::string description = read.error().message().substr(prefix.size());
    auto reply = peer_->WaitForFrame(kOpClose, kWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->CloseCode(), 1002);
    EXPECT_TRUE(reply->masked);
    // The close frame tells the server what was wrong, in the same words.
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(reply->payload.substr(2), description);
    EXPECT_LE(reply->payload.size(), 125u);
    // Nothing more goes out after that close frame.
    auto write = conn_->WriteText("{}");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message(), "websocket: close sent");
  }
}

TEST_F(WebSocketTest, CloseFromAnotherThreadFailsBlockedReadAndWrite) {
  ASSERT_NO_FATAL_FAILURE(Connect(SmallReceiveBuffer()));
  peer_->StopReading();
  auto reader = std::async(std::launch::async, [this] { return conn_->Read(); });
  const std::string big = Pattern(kBlockingWrite);
  auto writer = std::async(std::launch::async, [&] { return conn_->WriteText(big); });
  // The write has started (and cannot finish: the server is not reading).
  ASSERT_TRUE(peer_->WaitForFrames(1, kWait));

  // Close is safe from several threads at once and more than once.
  std::thread other([this] { conn_->Close(); });
  conn_->Close();
  other.join();

  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  auto read = reader.get();
  auto write = writer.get();
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(read.error().message(), "use of closed network connection");
  EXPECT_EQ(write.error().message(), "use of closed network connection");

  // Later calls fail too, the write with the same error.
  auto again = conn_->WriteText("{}");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), write.error().message());
  EXPECT_FALSE(conn_->Read().has_value());
  conn_->Close();
  // No close frame was sent: the connection was just cut.
  peer_->ResumeReading();
  EXPECT_TRUE(peer_->WaitForClosed(kWait));
  for (const auto& f : peer_->Frames()) EXPECT_NE(f.opcode, kOpClose);
}

TEST_F(WebSocketTest, WritesAfterAFailedWriteFailWithTheSameError) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  peer_->Drop();
  ASSERT_TRUE(peer_->WaitForClosed(kWait));
  // The first writes may still land in the socket buffer; a reset ends that.
  std::optional<Error> first;
  for (int i = 0; i < 1000 && !first; ++i) {
    auto st = conn_->WriteText(Pattern(64 * 1024));
    if (!st) first = st.error();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 3; ++i) {
    auto st = conn_->WriteText("{}");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), first->message());
  }
  // The read side notices the dropped connection as well.
  auto read = conn_->Read();
  ASSERT_FALSE(read.has_value());
}

// Faults laid on the client's sockets (the double's are not platform
// sockets) until destroyed.
class ScopedSocketFaults {
 public:
  explicit ScopedSocketFaults(platform::SocketFaults faults) { platform::SetSocketFaults(faults); }
  ~ScopedSocketFaults() { platform::SetSocketFaults({}); }
  ScopedSocketFaults(const ScopedSocketFaults&) = delete;
  ScopedSocketFaults& operator=(const ScopedSocketFaults&) = delete;
};

struct MissedEndCase {
  const char* name;
  std::function<void(Peer&)> act;
  const char* error;        // the read's error; nullptr: a message arrives
  std::optional<int> echo;  // the close code echoed, for a close frame
};

// The reader's wait misses whatever happens on the socket (the fault),
// yet every read ends as it does when nothing is missed: the wait looks
// again within kLookAgain. A wait without that bound would hold the read
// until the fault is lifted, which happens here only after the checks.
TEST_F(WebSocketTest, ReadWhoseWaitMissesTheEndLooksAgain) {
  const std::vector<MissedEndCase> cases = {
      {"message", [](Peer& p) { p.SendText("{\"type\":\"hello.ok\"}"); }, nullptr, std::nullopt},
      {"drop", [](Peer& p) { p.Drop(); }, "websocket: unexpected EOF", std::nullopt},
      {"close 1000", [](Peer& p) { p.SendClose(1000); }, "websocket: close 1000 (normal)", 1000},
      {"close 4001", [](Peer& p) { p.SendClose(4001); }, "websocket: close 4001", 4001},
  };
  for (const MissedEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ScopedSocketFaults faults({.miss_readiness = true});
    auto reader = std::async(std::launch::async, [this] { return conn_->Read(); });
    // The read waits (and misses) before the peer acts.
    EXPECT_NE(reader.wait_for(100ms), std::future_status::ready);
    c.act(*peer_);
    ASSERT_EQ(reader.wait_for(kLookAgain + kWait), std::future_status::ready);
    auto read = reader.get();
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->data, "{\"type\":\"hello.ok\"}");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
    if (c.echo) {
      const std::optional<WsFrame> echo = peer_->WaitForFrame(kOpClose, kWait);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->CloseCode(), c.echo);
    }
  }
}

// A write that fails ends the connection at once: the socket is shut down,
// which the server sees, and the read waiting meanwhile fails with the
// write's error, also when its wait misses the shutdown (then by looking
// again). Later writes fail with the same error.
TEST_F(WebSocketTest, FailedWriteEndsTheConnectionAndTheReadWithItsError) {
  for (const bool miss : {false, true}) {
    SCOPED_TRACE(miss ? "the reader's wait misses the shutdown" : "the reader's wait sees it");
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto reader = std::async(std::launch::async, [this] { return conn_->Read(); });
    EXPECT_NE(reader.wait_for(100ms), std::future_status::ready);
    Status write;
    {
      ScopedSocketFaults faults({.miss_readiness = miss, .fail_sends = true});
      write = conn_->WriteText("{\"type\":\"node.heartbeat\"}\n");
      ASSERT_FALSE(write.has_value());
      EXPECT_THAT(write.error().message(), ::testing::StartsWith("websocket: write: "));
      EXPECT_TRUE(peer_->WaitForClosed(kWait)) << "the socket was not shut down";
      ASSERT_EQ(reader.wait_for(kLookAgain + kWait), std::future_status::ready);
    }
    auto read = reader.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), write.error().message());
    auto again = conn_->WriteText("{}");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), write.error().message());
    EXPECT_EQ(peer_->Frames().size(), 0u) << "nothing went out, no close frame either";
  }
}

TEST_F(WebSocketTest, ConnectionCanBeDestroyedWithAReadPendingOnTheServerSide) {
  // Destroying a connection nobody reads or writes must neither hang nor
  // leave the socket open.
  ASSERT_NO_FATAL_FAILURE(Connect());
  peer_->SendText("unread");
  ASSERT_TRUE(peer_->WaitForWritesDone(kWait));
  conn_.reset();
  EXPECT_TRUE(peer_->WaitForClosed(kWait));
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(WebSocketTLSTest, TrustedCertificateMatchingTheHostConnects) {
  ASSERT_NO_FATAL_FAILURE(StartTLSServer({"localhost"}, {"127.0.0.1"}, true));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::size_t index = server_->ConnectionCount();
    auto conn = Dial(server_->URL("/ws/nodes", host), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto peer = server_->WaitForPeer(index, kWait);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE((*conn)->WriteText(Pattern(5000)).has_value());
    ASSERT_TRUE(peer->WaitForMessages(1, kWait));
    EXPECT_EQ(peer->Messages()[0].data, Pattern(5000));
    peer->SendText("over tls");
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->data, "over tls");
  }
}

TEST_F(WebSocketTLSTest, CertificateForAnotherHostIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartTLSServer({"other.example"}, {}, true));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto conn = Dial(server_->URL("/ws/nodes", host), 10s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message(), HasSubstr("tls handshake"));
  }
  EXPECT_EQ(server_->WaitForPeer(0, 200ms), nullptr);
}

TEST_F(WebSocketTLSTest, UntrustedCertificateIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartTLSServer({"localhost"}, {"127.0.0.1"}, false));
  auto conn = Dial(server_->URL("/ws/nodes", "localhost"), 10s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message(), HasSubstr("certificate verify failed"));
}

TEST_F(WebSocketTest, UnknownProxySchemeFailsTheDial) {
  SetEnv("HTTP_PROXY", "ftp://127.0.0.1:2121");
  auto conn = Dial(std::string("ws://") + std::string(talvoro::testing::kProxyTestHost) +
                       ":1/ws/nodes",
                   5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "proxy: unknown scheme: ftp");
}
}  // namespace
}  // namespace talvoro::ws
