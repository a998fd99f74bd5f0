/*
 * Runs an HTTP and WebSocket server on loopback, with or without TLS, that records what its
 * clients send and lets a test script the answers. One I/O thread owns the sockets: it accepts a
 * connection, reads the request head, answers according to the handshake mode, then splits the
 * incoming bytes into frames and messages. The results go into the connection's shared state under
 * its mutex, and a condition variable wakes the waiting test threads. Test threads touch no
 * socket; their sends and read controls are posted to the I/O thread. Outgoing bytes pass through
 * one queue per connection, which also carries the order to close.
 */
#include "tests/support/api_server_double.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

namespace talvoro::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Fixed by RFC 6455: both sides append it to the client's key before hashing.
constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A request head larger than this is not a WebSocket client's; give up on it.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Refuse frames claiming more than this, so that a broken length field from
// the client cannot make the test process allocate without bound.
constexpr std::uint64_t kMaxFramePayload = std::uint64_t{1} << 31;
constexpr std::size_t kReadChunk = 64 * 1024;

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result views into the argument, so the text behind it must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Builds an unmasked frame, as a server sends it. The header takes at most 10 bytes: two fixed
// ones plus up to eight of extended length. A final text frame with rsv 0 starts with 0x81.
std::string EncodeFrame(int opcode, bool fin, int rsv, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 10);
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F)));
  const std::uint64_t n = payload.size();
  // The shortest length form that fits is used: up to 125 in the second byte itself, up to 65535
  // as 126 plus two bytes, else 127 plus eight, high byte first. A payload of 300 bytes gives 126,
  // 0x01, 0x2C.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>((n >> 8) & 0xFF));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  f.append(payload);
  return f;
}

}  // namespace

std::string WebSocketAcceptKey(std::string_view key) {
  std::string input(key);
  input += kWebSocketGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 of the 20-byte digest takes 4 * 7 = 28 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence 29. The returned n is 28, without the NUL.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// The code is the first two payload bytes, high byte first: 0x03 0xE9 is 1001. A shorter payload
// carries no code. The casts keep bytes above 0x7F from turning negative.
std::optional<int> WsFrame::CloseCode() const {
  if (payload.size() < 2) return std::nullopt;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

// ---------------------------------------------------------------------------
// One connection

struct Peer::State : std::enable_shared_from_this<Peer::State> {
  // One entry of the write queue: either bytes to send or, with close set, a marker that is
  // reached after the entries before it.
  struct Out {
    std::string bytes;
    bool close = false;  // close the socket once everything before is written
  };

  asio::io_context* io = nullptr;  // valid while !server_gone
  // Copied from the server when the connection is accepted, so a later SetHandshake does not
  // change it.
  HandshakeMode mode = HandshakeMode::kAccept;
  int reject_status = 403;

  // Touched only on the I/O thread (or after it has ended).
  std::unique_ptr<tcp::socket> socket;
  // Set instead of socket when the server speaks TLS; WithStream and Lowest pick whichever of the
  // two exists.
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  // Received bytes not yet consumed: first a partial request head, later a partial frame.
  std::string inbuf;
  bool handshake_done = false;
  bool read_pending = false;
  bool paused = false;
  // ReadSlowly: at most read_limit bytes per read, read_gap between reads.
  std::size_t read_limit = 0;
  std::chrono::milliseconds read_gap{0};
  std::unique_ptr<asio::steady_timer> read_timer;
  // True while the front entry of out is being written; that entry must stay in place until
  // OnWrite.
  bool writing = false;
  bool socket_closed = false;
  bool sent_close = false;
  // True between the first fragment of a message and its final one.
  bool in_message = false;
  bool message_binary = false;
  std::string message;
  // A deque, because the running write points into the front entry's bytes and appending must not
  // move them.
  std::deque<Out> out;

  // Shared with the test threads.
  mutable std::mutex mu;
  // Shared by all waits on this connection, whose conditions differ, so changes are announced with
  // notify_all.
  mutable std::condition_variable cv;
  bool server_gone = false;
  bool request_received = false;
  std::string request_head;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::vector<WsFrame> frames;
  std::vector<WsMessage> messages;
  // Size of the incomplete frame left after the last parse.
  std::size_t pending_bytes = 0;
  // Raw bytes after the request head, frame headers included.
  std::uint64_t bytes_received = 0;
  bool closed = false;
  // Entries handed over for writing and neither finished nor dropped yet. Sends from test threads
  // are counted before they are posted, so a WaitForWritesDone right after SendText cannot see
  // zero too early.
  std::size_t queued_writes = 0;

  template <class F>
  void WithStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*socket);
    }
  }

  // The TCP socket under the TLS layer, so that closing it does not wait for a TLS shutdown
  // exchange.
  tcp::socket& Lowest() { return tls ? tls->next_layer() : *socket; }

  // Runs f on the I/O thread; does nothing once the server is gone.
  template <class F>
  void Post(F f, bool counts_as_write = false) {
    // The destructor sets server_gone under this same mutex, so io stays valid until the post is
    // made. asio::post does not run f inside the call, so f may lock mu itself.
    std::lock_guard<std::mutex> lock(mu);
    if (server_gone) return;
    if (counts_as_write) ++queued_writes;
    asio::post(*io, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  void Begin() {
    if (!tls) {
      ReadMore();
      return;
    }
    tls->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) {
        self->CloseSocket();
        return;
      }
      self->ReadMore();
    });
  }

  // Keeps at most one read outstanding, since chunk is its only target. Both pausing and closing
  // end the chain of reads here.
  void ReadMore() {
    if (read_pending || paused || socket_closed) return;
    read_pending = true;
    // A read_limit of 0 means no limit; a larger one is capped at the size of chunk.
    const std::size_t want = read_limit > 0 ? std::min(read_limit, chunk.size()) : chunk.size();
    WithStream([this, want](auto& s) {
      s.async_read_some(asio::buffer(chunk.data(), want),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          self->OnRead(ec, n);
                        });
    });
  }

  // The end of the stream arrives as an error too, so a client that hangs up also ends in
  // CloseSocket.
  void OnRead(error_code ec, std::size_t n) {
    read_pending = false;
    if (ec) {
      CloseSocket();
      return;
    }
    inbuf.append(chunk.data(), n);
    // The read that completes the head is not counted here; Process counts what follows the head.
    // Of 200 bytes with a 180-byte head, 20 count.
    if (handshake_done) {
      std::lock_guard<std::mutex> lock(mu);
      bytes_received += n;
    }
    Process();
    if (read_gap.count() > 0 && !socket_closed) {
      // Still pending: a ResumeReading meanwhile must not start a second read.
      read_pending = true;
      read_timer->expires_after(read_gap);
      // The error code can be ignored because ReadMore checks whether the socket was closed during
      // the gap.
      read_timer->async_wait([self = shared_from_this()](error_code) {
        self->read_pending = false;
        self->ReadMore();
      });
      return;
    }
    ReadMore();
  }

  // Collects input until the blank line that ends the request head, then treats the rest as
  // frames. A head may arrive over several reads, and frames may follow it in the same read, so
  // parsing goes on at once.
  void Process() {
    if (!handshake_done) {
      const auto end = inbuf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (inbuf.size() > kMaxRequestHead) CloseSocket();
        return;
      }
      std::string head = inbuf.substr(0, end + 4);
      inbuf.erase(0, end + 4);
      handshake_done = true;
      {
        std::lock_guard<std::mutex> lock(mu);
        bytes_received += inbuf.size();
      }
      OnRequest(std::move(head));
    }
    ParseFrames();
  }

  // Parses the request under mu, since tests read the same fields, and answers after releasing it,
  // because Enqueue locks mu again.
  void OnRequest(std::string head) {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mu);
      request_head = head;
      std::string_view rest(request_head);
      bool first = true;
      while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
        if (line.empty()) break;
        if (first) {
          first = false;
          // The target lies between the first and the last space: in "GET /ws/nodes HTTP/1.1"
          // these are at 3 and 13, which leaves the 9 characters of "/ws/nodes".
          const auto sp1 = line.find(' ');
          const auto sp2 = line.rfind(' ');
          if (sp1 != std::string_view::npos && sp2 > sp1) {
            target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
          }
          continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
        if (headers.back().first == "sec-websocket-key" && key.empty()) key = headers.back().second;
      }
      // Set after the headers are stored: WaitForPeer waits for it, so a test that gets a Peer
      // sees the whole request.
      request_received = true;
    }
    cv.notify_all();

    switch (mode) {
      case HandshakeMode::kAccept:
      case HandshakeMode::kWrongAcceptKey: {
        // The wrong variant hashes an altered key, so the answer is well formed and fails only
        // when the client compares the value.
        const std::string accept = mode == HandshakeMode::kAccept
                                       ? WebSocketAcceptKey(key)
                                       : WebSocketAcceptKey(key + "-not-the-key");
        Enqueue({"HTTP/1.1 101 Switching Protocols\r\n"
                 "Upgrade: websocket\r\n"
                 "Connection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                     accept + "\r\n\r\n",
                 false});
        break;
      }
      case HandshakeMode::kReject: {
        // The body is something a client must not echo into its errors.
        const std::string body = "rejected by the api server double: secret-body-text\n";
        Enqueue({"HTTP/1.1 " + std::to_string(reject_status) +
                     " Rejected\r\n"
                     "Content-Type: text/plain\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                 false});
        // Queued behind the response, so the socket closes after the response has been written.
        Enqueue({"", true});
        break;
      }
      // The request is recorded and the connection stays open, which leaves the client waiting for
      // its answer.
      case HandshakeMode::kNoAnswer:
        break;
    }
  }

  // Takes each complete frame out of inbuf and leaves a partial one for the next read. Nothing is
  // consumed until header and payload are both there, so a frame cut at any byte is simply parsed
  // again from its start.
  void ParseFrames() {
    std::size_t pos = 0;
    while (true) {
      const std::size_t avail = inbuf.size() - pos;
      if (avail < 2) break;
      const auto* p = reinterpret_cast<const unsigned char*>(inbuf.data() + pos);
      std::size_t header = 2;
      // The low seven bits are the length or a marker for a longer form. With 126, 0x01, 0x2C the
      // length is 300 and the header 4 bytes, or 8 with a mask.
      std::uint64_t len = p[1] & 0x7F;
      if (len == 126) {
        header += 2;
        if (avail < header) break;
        len = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (len == 127) {
        header += 8;
        if (avail < header) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      }
      const bool masked = (p[1] & 0x80) != 0;
      if (masked) header += 4;
      if (avail < header) break;
      // Checked before waiting for the payload, as inbuf would otherwise keep growing towards the
      // claimed length.
      if (len > kMaxFramePayload) {
        CloseSocket();
        return;
      }
      // The check above guarantees avail >= header, so the subtraction cannot wrap, whereas adding
      // header to a huge len could.
      if (avail - header < len) break;

      WsFrame f;
      f.fin = (p[0] & 0x80) != 0;
      f.rsv = (p[0] >> 4) & 7;
      f.opcode = p[0] & 0x0F;
      f.masked = masked;
      f.length = len;
      f.payload.assign(inbuf, pos + header, static_cast<std::size_t>(len));
      if (masked) {
        // The mask key is the last four bytes of the header, whichever length form came before it.
        const unsigned char* key = p + header - 4;
        f.mask_key = (std::uint32_t{key[0]} << 24) | (std::uint32_t{key[1]} << 16) |
                     (std::uint32_t{key[2]} << 8) | key[3];
        for (std::size_t i = 0; i < f.payload.size(); ++i) {
          f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        }
      }
      pos += header + static_cast<std::size_t>(len);
      OnFrame(std::move(f));
    }
    // Erased once after the loop, so pos and p stay valid while frames are handled and the
    // remaining bytes move just once.
    inbuf.erase(0, pos);
    {
      std::lock_guard<std::mutex> lock(mu);
      pending_bytes = inbuf.size();
    }
  }

  // Records the frame and joins fragments into messages. Control frames leave the message state
  // alone, so a ping between two fragments does no harm. A continuation with no message open is
  // recorded as a frame only.
  void OnFrame(WsFrame f) {
    std::optional<WsMessage> done;
    if (f.opcode == kOpText || f.opcode == kOpBinary) {
      // A new text or binary frame replaces whatever unfinished message was there.
      in_message = !f.fin;
      message_binary = f.opcode == kOpBinary;
      message = f.payload;
      if (f.fin) done = WsMessage{message_binary, std::move(message)};
    } else if (f.opcode == kOpContinuation && in_message) {
      message += f.payload;
      if (f.fin) {
        in_message = false;
        done = WsMessage{message_binary, std::move(message)};
      }
    }
    const bool is_close = f.opcode == kOpClose;
    // Copied now, because f is moved into frames before the reply is built.
    std::string close_payload = is_close ? f.payload : std::string();
    {
      std::lock_guard<std::mutex> lock(mu);
      frames.push_back(std::move(f));
      if (done) messages.push_back(std::move(*done));
    }
    cv.notify_all();

    // A client's close is echoed with its own payload unless a close was already sent from here.
    // Either way the socket closes once the queue before the marker is written.
    if (is_close) {
      if (!sent_close) {
        sent_close = true;
        Enqueue({EncodeFrame(kOpClose, true, 0, close_payload), false});
      }
      Enqueue({"", true});
    }
  }

  void Enqueue(Out o) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++queued_writes;
    }
    EnqueueCounted(std::move(o));
  }

  // For entries already counted in queued_writes.
  void EnqueueCounted(Out o) {
    // The entry is dropped but still counted off; otherwise WaitForWritesDone would wait for it
    // until its time-out.
    if (socket_closed) {
      WritesDone(1);
      return;
    }
    out.push_back(std::move(o));
    WriteMore();
  }

  void WritesDone(std::size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu);
      queued_writes -= std::min(n, queued_writes);
    }
    cv.notify_all();
  }

  // Starts at most one write at a time, because overlapping async_write calls on one stream could
  // mix their bytes. OnWrite calls it again for the next entry.
  void WriteMore() {
    while (!writing && !out.empty()) {
      if (out.front().close) {
        // Removed before CloseSocket, which would otherwise count this entry a second time among
        // the dropped ones.
        out.pop_front();
        WritesDone(1);
        CloseSocket();
        return;
      }
      writing = true;
      WithStream([this](auto& s) {
        asio::async_write(s, asio::buffer(out.front().bytes),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            self->OnWrite(ec);
                          });
      });
    }
  }

  void OnWrite(error_code ec) {
    // Cleared before a possible CloseSocket below, so that it no longer keeps an entry for a write
    // that has ended. A failed write counts as done too.
    writing = false;
    out.pop_front();
    WritesDone(1);
    if (ec) {
      CloseSocket();
      return;
    }
    WriteMore();
  }

  // May run more than once: the socket is closed the first time, and later calls just drop what is
  // queued. Errors are ignored, since the client may already be gone.
  void CloseSocket() {
    if (!socket_closed) {
      socket_closed = true;
      error_code ignored;
      Lowest().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().close(ignored);
    }
    // The entry being written completes (aborted) through OnWrite.
    const std::size_t keep = writing ? 1 : 0;
    // With three entries and the first being written, keep is 1 and two are dropped here; OnWrite
    // counts off the third.
    const std::size_t dropped = out.size() - keep;
    out.resize(keep);
    WritesDone(dropped);
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    // The condition is evaluated with mu held, so it reads the fields directly and must not lock
    // mu. With a zero timeout it is still checked, which makes the call a plain query.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

Peer::Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Dropping a Peer does not close its connection; the server's list holds the state as well.
Peer::~Peer() = default;

std::string Peer::RequestHead() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->request_head;
}

std::string Peer::Target() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->target;
}

// Names match in any letter case, and of repeated headers the first one counts.
std::optional<std::string> Peer::Header(std::string_view name) const {
  const std::string lower = Lower(name);
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& [n, v] : state_->headers) {
    if (n == lower) return v;
  }
  return std::nullopt;
}

// Returns a copy, so the caller can walk it while the I/O thread appends more.
std::vector<WsFrame> Peer::Frames() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->frames;
}

std::vector<WsMessage> Peer::Messages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->messages;
}

std::size_t Peer::PendingBytes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pending_bytes;
}

std::uint64_t Peer::BytesReceived() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->bytes_received;
}

bool Peer::WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->messages.size() >= n; });
}

bool Peer::WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->frames.size() >= n; });
}

// Skips the first skip frames of this opcode: 0 finds the first, 1 the second. Each wake-up counts
// again from the start of the list, and the match is copied while the lock is held.
std::optional<WsFrame> Peer::WaitForFrame(int opcode, std::chrono::milliseconds timeout,
                                          std::size_t skip) const {
  std::optional<WsFrame> found;
  state_->WaitFor(timeout, [&] {
    std::size_t seen = 0;
    for (const auto& f : state_->frames) {
      if (f.opcode != opcode) continue;
      if (seen++ == skip) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Peer::WaitForClosed(std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->closed; });
}

bool Peer::Closed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

// Entries dropped with a closed socket count as done, so true does not prove that the client
// received them.
bool Peer::WaitForWritesDone(std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return state_->queued_writes == 0; });
}

void Peer::SendText(std::string data) { SendFrame(kOpText, true, std::move(data)); }

void Peer::SendBinary(std::string data) { SendFrame(kOpBinary, true, std::move(data)); }

// Three pieces become a frame with opcode, a continuation and a final continuation. They go out as
// one queue entry, so no other frame can land between them.
void Peer::SendFragmented(int opcode, std::vector<std::string> pieces) {
  std::string bytes;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bytes += EncodeFrame(i == 0 ? opcode : kOpContinuation, i + 1 == pieces.size(), 0, pieces[i]);
  }
  SendRaw(std::move(bytes));
}

void Peer::SendPing(std::string payload) { SendFrame(kOpPing, true, std::move(payload)); }

void Peer::SendPong(std::string payload) { SendFrame(kOpPong, true, std::move(payload)); }

// Without a code the payload is empty and reason is dropped, as a reason may only follow a code.
// 1001 is sent as 0x03 0xE9.
void Peer::SendClose(std::optional<int> code, std::string reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>((*code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload += reason;
  }
  SendFrame(kOpClose, true, std::move(payload));
}

// Encodes on the calling thread and queues on the I/O thread. The combination of opcode, fin and
// rsv is not checked, so a test can also send frames that break the protocol.
void Peer::SendFrame(int opcode, bool fin, std::string payload, int rsv) {
  std::string bytes = EncodeFrame(opcode, fin, rsv, payload);
  state_->Post(
      [bytes = std::move(bytes), opcode](State& s) mutable {
        if (opcode == kOpClose) {
          // Our close answered by theirs ends the connection.
          s.sent_close = true;
        }
        s.EnqueueCounted({std::move(bytes), false});
      },
      true);
}

// Sends the bytes unframed, so they may hold half a frame or several. A close frame sent this way
// does not set sent_close, and the client's close is then still echoed.
void Peer::SendRaw(std::string bytes) {
  state_->Post([bytes = std::move(bytes)](State& s) mutable {
    s.EnqueueCounted({std::move(bytes), false});
  },
               true);
}

// A read already in progress still completes and is processed; reading stops at the next ReadMore.
void Peer::StopReading() {
  state_->Post([](State& s) { s.paused = true; });
}

// Applies from the next read on. The timer is created along with the gap, because OnRead uses it
// whenever the gap is above zero.
void Peer::ReadSlowly(std::size_t bytes, std::chrono::milliseconds every) {
  state_->Post([bytes, every](State& s) {
    s.read_limit = bytes;
    s.read_gap = every;
    if (!s.read_timer) s.read_timer = std::make_unique<asio::steady_timer>(*s.io);
  });
}

void Peer::ResumeReading() {
  state_->Post([](State& s) {
    s.paused = false;
    s.ReadMore();
  });
}

// Closes without a close frame and discards queued entries, as when a connection breaks.
void Peer::Drop() {
  state_->Post([](State& s) { s.CloseSocket(); });
}

// ---------------------------------------------------------------------------
// The server

class ApiServerDouble::Impl {
 public:
  explicit Impl(const Options& options)
      : tls_enabled_(options.tls), mode_(options.handshake), reject_status_(options.reject_status) {}

  // Each socket step runs only while ec is clear, so the first error is the one reported. On
  // failure the thread has not started, and the destructor skips the join.
  Status Listen(const Options& options) {
    error_code ec;
    // Port 0 lets the system choose a free port, which is read back below.
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    // Accepted sockets inherit the size; it must be set before listen so
    // that the window scale offered in the handshake matches it.
    if (!ec && options.receive_buffer_bytes > 0) {
      acceptor_.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes),
                           ec);
    }
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("api server double: listen: " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return Fail("api server double: local address: " + ec.message());

    if (options.tls) {
      try {
        tls_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      } catch (const std::exception& e) {
        return Fail(std::string("api server double: TLS context: ") + e.what());
      }
      tls_ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
      tls_ctx_->use_certificate_chain(asio::buffer(options.certificate.cert_pem), ec);
      if (!ec) {
        tls_ctx_->use_private_key(asio::buffer(options.certificate.key_pem), ssl::context::pem, ec);
      }
      if (ec) return Fail("api server double: certificate: " + ec.message());
    }

    // The thread starts last, so the setup above needs no locking against it.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  ~Impl() {
    if (thread_.joinable()) {
      // Sockets and acceptor belong to the I/O thread, so they are closed there rather than from
      // the destroying thread.
      asio::post(io_, [this] {
        stopping_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        for (const auto& p : Snapshot()) p->CloseSocket();
      });
      // Once every socket is closed, every pending operation completes
      // without starting another, and run() returns by itself.
      guard_.reset();
      thread_.join();
    }
    // Peers may outlive the server; their sockets may not outlive io_.
    for (const auto& p : Snapshot()) {
      {
        std::lock_guard<std::mutex> lock(p->mu);
        // From here on Post does nothing, so a Peer still held by a test no longer reaches for
        // io_.
        p->server_gone = true;
      }
      p->cv.notify_all();
      p->tls.reset();
      p->socket.reset();
    }
  }

  int port() const { return port_; }
  bool tls() const { return tls_enabled_; }

  // Applies to connections accepted afterwards; existing ones keep the mode they started with.
  void SetHandshake(HandshakeMode mode, int reject_status) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    reject_status_ = reject_status;
  }

  // Counts accepted TCP connections, including those since closed and those that have not sent a
  // request.
  std::size_t ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.size();
  }

  // Waits for the connection, then for its request head, against one deadline: of 5 s, an accept
  // after 3 s leaves 2 s for the head. The index counts from 0 in order of acceptance, so a
  // client's reconnect has the next one.
  std::shared_ptr<Peer> WaitForPeer(std::size_t index, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::shared_ptr<Peer::State> state;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return peers_.size() > index; })) return nullptr;
      state = peers_[index];
    }
    std::unique_lock<std::mutex> lock(state->mu);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->request_received; })) {
      return nullptr;
    }
    return std::make_shared<Peer>(state);
  }

 private:
  // Copies the list so that callers can work on the connections without holding mu_.
  std::vector<std::shared_ptr<Peer::State>> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_;
  }

  // Each completed accept starts the next one, also after a failed accept, until the server stops.
  void Accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (stopping_ || ec == asio::error::operation_aborted) return;
      if (!ec) {
        auto state = std::make_shared<Peer::State>();
        state->io = &io_;
        {
          std::lock_guard<std::mutex> lock(mu_);
          state->mode = mode_;
          state->reject_status = reject_status_;
        }
        if (tls_ctx_) {
          state->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tls_ctx_);
        } else {
          state->socket = std::make_unique<tcp::socket>(std::move(socket));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Added once its stream is in place, and before Begin, so a waiting test finds the
          // connection even if the client never completes its handshake.
          peers_.push_back(state);
        }
        cv_.notify_all();
        state->Begin();
      }
      Accept();
    });
  }

  const bool tls_enabled_;
  asio::io_context io_;
  // Keeps run() from returning when nothing is pending; the destructor releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      asio::make_work_guard(io_)};
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<ssl::context> tls_ctx_;
  std::thread thread_;
  int port_ = 0;
  bool stopping_ = false;  // I/O thread only

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Entries are never removed, so an index stays valid for the server's lifetime.
  std::vector<std::shared_ptr<Peer::State>> peers_;
  HandshakeMode mode_;
  int reject_status_;
};

// Returns a server that is already listening, so a client can connect at once. If listening fails,
// the half-built Impl is destroyed and its error passed on.
Result<std::unique_ptr<ApiServerDouble>> ApiServerDouble::Start(Options options) {
  if (options.tls && options.certificate.cert_pem.empty()) {
    return Fail("api server double: tls needs a certificate");
  }
  auto impl = std::make_unique<Impl>(options);
  if (auto st = impl->Listen(options); !st) return Fail(st.error());
  return std::unique_ptr<ApiServerDouble>(new ApiServerDouble(std::move(impl)));
}

ApiServerDouble::ApiServerDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiServerDouble::~ApiServerDouble() = default;

int ApiServerDouble::port() const { return impl_->port(); }

std::string ApiServerDouble::URL(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls() ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

std::string ApiServerDouble::HTTPBase(std::string_view host) const {
  return std::string(impl_->tls() ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port());
}

void ApiServerDouble::SetHandshake(HandshakeMode mode, int reject_status) {
  impl_->SetHandshake(mode, reject_status);
}

std::size_t ApiServerDouble::ConnectionCount() const { return impl_->ConnectionCount(); }

std::shared_ptr<Peer> ApiServerDouble::WaitForPeer(std::size_t index,
                                                   std::chrono::milliseconds timeout) const {
  return impl_->WaitForPeer(index, timeout);
}

}  // namespace talvoro::testing
