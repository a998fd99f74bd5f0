// A loopback WebSocket server that stands in for the API server in tests.
//
// It does the opening handshake itself and then reads and writes raw RFC 6455
// frames over the socket, so that a test can script anything a server may do
// (including malformed frames and exact close codes) and can check the
// client's framing independently of the client library (mask bit, frame
// sizes, fragmentation).
//
// Typical use:
//
//   auto server = ApiServerDouble::Start().value();
//   auto conn = talvoro::ws::Dial(server->URL()).value();
//   auto peer = server->WaitForPeer(0, 5s);         // the first connection
//   ASSERT_TRUE(peer);
//   conn->WriteText("hi\n");
//   ASSERT_TRUE(peer->WaitForMessages(1, 5s));
//   EXPECT_EQ(peer->Messages()[0].data, "hi\n");
//   peer->SendText(R"({"type":"hello.ok"})");
//
// Threading: every method may be called from any thread. The Send* and Drop
// calls are queued and carried out in order by the server's own I/O thread;
// they return at once (use WaitForWritesDone to wait until the bytes are
// handed to the kernel). Recorded data are returned as copies.
//
// The server is passive apart from two things a real server does: when the
// client sends a close frame, it answers with a close frame carrying the same
// payload (unless it sent a close frame first) and then closes the TCP
// connection; and after it has both sent and received a close frame it closes
// the TCP connection. It never answers pings by itself.
//
// A Peer must not be used after its ApiServerDouble has been destroyed (its
// methods then do nothing and the waits time out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "tests/support/test_certificate.h"

namespace talvoro::testing {

// RFC 6455 opcodes.
enum WsOpcode : int {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

// One frame as it arrived from the client.
struct WsFrame {
  int opcode = 0;
  bool fin = false;
  int rsv = 0;  // the three RSV bits (compression would set RSV1)
  bool masked = false;
  std::uint32_t mask_key = 0;
  std::uint64_t length = 0;  // payload length from the header
  std::string payload;       // unmasked

  // For close frames: the status code, or nullopt for an empty close frame.
  std::optional<int> CloseCode() const;
};

// One whole data message (fragments reassembled).
struct WsMessage {
  bool binary = false;
  std::string data;
};

// How the server answers the opening handshakes of connections accepted from
// the moment it is set.
enum class HandshakeMode {
  kAccept,          // 101 with the right Sec-WebSocket-Accept
  kReject,          // the given status (e.g. 403) with a small body, then close
  kWrongAcceptKey,  // 101 whose Sec-WebSocket-Accept does not match the key
  kNoAnswer,        // read the request and never answer
};

// One accepted connection.
class Peer {
 public:
  struct State;  // internal
  explicit Peer(std::shared_ptr<State> state);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // --- What the client sent in its opening handshake.
  std::string RequestHead() const;  // request line and headers, as received
  std::string Target() const;       // the request target ("/ws/nodes?x=1")
  // The value of a request header (name matched regardless of case), or
  // nullopt when absent. With several, the first.
  std::optional<std::string> Header(std::string_view name) const;

  // --- What arrived after the handshake.
  std::vector<WsFrame> Frames() const;      // every frame, in order
  std::vector<WsMessage> Messages() const;  // every whole data message
  // Bytes that followed the last complete frame (an incomplete frame).
  std::size_t PendingBytes() const;

  // Wait until at least n messages / n frames have arrived; false on time-out.
  bool WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits for the first frame with the given opcode that arrives after the
  // first `skip` frames of that opcode; nullopt on time-out.
  std::optional<WsFrame> WaitForFrame(int opcode, std::chrono::milliseconds timeout,
                                      std::size_t skip = 0) const;
  // Waits until the client has closed its side of the TCP connection (EOF or
  // reset seen by a read) or the server has closed the connection.
  bool WaitForClosed(std::chrono::milliseconds timeout) const;
  bool Closed() const;
  // The total number of bytes read from the client after the handshake.
  std::uint64_t BytesReceived() const;

  // --- Scripting. Frames are sent unmasked, as a server does.
  void SendText(std::string data);
  void SendBinary(std::string data);
  // One message in several frames: the first with `opcode`, the others
  // continuation frames, the last with FIN.
  void SendFragmented(int opcode, std::vector<std::string> pieces);
  void SendPing(std::string payload);
  void SendPong(std::string payload);
  // A close frame with the code and reason, or an empty one without a code.
  void SendClose(std::optional<int> code, std::string reason = "");
  // Any single frame (for malformed frames: reserved opcodes, RSV bits,
  // control frames without FIN, ...).
  void SendFrame(int opcode, bool fin, std::string payload, int rsv = 0);
  // Bytes exactly as given.
  void SendRaw(std::string bytes);
  // Stops issuing reads on the socket, so that once the socket buffers fill
  // up the client's writes block. Data already read are still parsed.
  void StopReading();
  void ResumeReading();
  // From the next read on, reads at most `bytes` at a time and waits `every`
  // after each read: a server on a slow link, which keeps a large message
  // from the client moving at about bytes/every. (With the system's socket
  // buffers in between, the client sees the rate only once they are full.)
  void ReadSlowly(std::size_t bytes, std::chrono::milliseconds every);
  // Closes the TCP connection at once (queued writes are dropped).
  void Drop();
  // Waits until every queued Send* has been handed to the kernel.
  bool WaitForWritesDone(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

class ApiServerDouble {
 public:
  struct Options {
    bool tls = false;
    // Required when tls is set.
    TestCertificate certificate;
    HandshakeMode handshake = HandshakeMode::kAccept;
    int reject_status = 403;
    // SO_RCVBUF of the accepted sockets, 0 for the system's default. A small
    // buffer makes a client's write block after little data once the server
    // stops reading (StopReading), so tests need not send huge messages.
    int receive_buffer_bytes = 0;
  };

  // Listens on 127.0.0.1, on a free port.
  static Result<std::unique_ptr<ApiServerDouble>> Start(Options options);
  static Result<std::unique_ptr<ApiServerDouble>> Start() { return Start(Options{}); }
  ~ApiServerDouble();
  ApiServerDouble(const ApiServerDouble&) = delete;
  ApiServerDouble& operator=(const ApiServerDouble&) = delete;

  int port() const;
  // "ws://host:port" + path ("wss" with TLS).
  std::string URL(std::string_view path = "/ws/nodes", std::string_view host = "127.0.0.1") const;
  // "http://host:port" ("https" with TLS): the form of node.apiUrl that leads
  // to this server once "http" is turned into "ws" and "/ws/nodes" appended.
  std::string HTTPBase(std::string_view host = "127.0.0.1") const;

  // Applies to connections accepted from now on.
  void SetHandshake(HandshakeMode mode, int reject_status = 403);

  // Number of TCP connections accepted so far.
  std::size_t ConnectionCount() const;
  // The index-th connection (0-based, in order of acceptance) once its
  // opening handshake request has arrived, or nullptr on time-out.
  std::shared_ptr<Peer> WaitForPeer(std::size_t index, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  explicit ApiServerDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string WebSocketAcceptKey(std::string_view key);

}  // namespace talvoro::testing
