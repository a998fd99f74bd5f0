// WebSocket client (RFC 6455, client side, no extensions) over a Transport.
// Read runs on the reading thread and WriteText on the writing thread: no
// hand-over per message.
#include "internal/ws/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/format/utf8.h"
#include "internal/ws/websocket_internal.h"

namespace talvoro::ws {

namespace {

// Outgoing frames carry at most this many bytes.
constexpr std::size_t kFrameBytes = 4096;
// Bound on the replies the client writes by itself (pong, close).
constexpr std::chrono::seconds kReplyTimeout{1};
// A received payload is taken in pieces of at most this size, so memory
// follows the bytes that arrived, not the length a frame announces.
constexpr std::size_t kPayloadChunk = 1024 * 1024;
constexpr std::string_view kClosedByUser = "use of closed network connection";
constexpr std::string_view kCloseSent = "websocket: close sent";

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

// "websocket: close 1000 (normal)", with ": reason" when the server gave one.
std::string CloseText(std::optional<int> close_code, std::string_view reason) {
  const int code = close_code.value_or(1005);
  std::string text = "websocket: close " + std::to_string(code);
  if (const auto name = CloseCodeName(code); !name.empty()) {
    text += " (" + std::string(name) + ")";
  }
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

// The codes a peer may put in a close frame: the registered ones (1012
// and 1013 are what servers send when they restart or shed load) and the
// ranges for libraries and applications.
bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Fresh masking keys from a pool of random bytes refilled in blocks: one
// RAND_bytes call per frame would cost more than the frame's own write.
class MaskKeys {
 public:
  bool Next(unsigned char key[4]) {
    if (used_ + 4 > sizeof pool_) {
      if (RAND_bytes(pool_, sizeof pool_) != 1) return false;
      used_ = 0;
    }
    std::memcpy(key, pool_ + used_, 4);
    used_ += 4;
    return true;
  }

 private:
  unsigned char pool_[512] = {};
  std::size_t used_ = sizeof pool_;
};

// Appends one masked frame to out.
void AppendFrame(std::string& out, std::uint8_t opcode, bool fin, std::string_view payload,
                 const unsigned char key[4]) {
  const std::size_t n = payload.size();
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | opcode);
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[h++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> shift);
    }
  }
  std::memcpy(head + h, key, 4);
  h += 4;
  const std::size_t start = out.size();
  out.resize(start + h + n);
  char* dst = out.data() + start;
  std::memcpy(dst, head, h);
  dst += h;
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i & 3]);
  }
}

// A mutex whose lock can also be waited for with a time limit. Not
// std::timed_mutex: its timed lock goes through pthread_mutex_clocklock,
// which ThreadSanitizer does not intercept, so it sees unlocks of a mutex
// it never saw locked and reports races on everything the mutex guards.
class FrameMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!free_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

class Connection final : public Conn {
 public:
  Connection(std::unique_ptr<Transport> transport, std::string early, std::size_t read_buffer_size)
      : t_(std::move(transport)), rbuf_(std::max({std::size_t{1}, read_buffer_size, early.size()})) {
    std::memcpy(rbuf_.data(), early.data(), early.size());
    rend_ = early.size();
  }

  Status WriteText(std::string_view data) override {
    std::size_t off = 0;
    for (;;) {
      const std::size_t n = std::min(kFrameBytes, data.size() - off);
      const bool first = off == 0;
      const bool fin = off + n == data.size();
      {
        // Per frame, not per message: the reader's pong or close may go out
        // between two frames of a long message, never inside one.
        std::lock_guard<FrameMutex> lock(frame_mu_);
        auto st = SendFrame(first ? kText : kContinuation, fin, data.substr(off, n), std::nullopt);
        if (!st) return st;
      }
      if (fin) return {};
      off += n;
    }
  }

  Status WriteTexts(std::span<const std::string_view> messages, std::size_t& written) override {
    written = 0;
    std::size_t m = 0;    // the message being framed
    std::size_t off = 0;  // and how much of it is framed already
    while (m < messages.size()) {
      std::lock_guard<FrameMutex> lock(frame_mu_);
      if (auto st = Writable(); !st) return st;
      out_.clear();
      std::size_t whole = written;  // messages whose last frame is in out_
      do {
        const std::string_view data = messages[m];
        const std::size_t n = std::min(kFrameBytes, data.size() - off);
        unsigned char key[4];
        if (!keys_.Next(key)) return Fail(std::string("websocket: no random bytes for the mask"));
        const bool fin = off + n == data.size();
        AppendFrame(out_, off == 0 ? kText : kContinuation, fin, data.substr(off, n), key);
        if (fin) {
          ++m;
          off = 0;
          whole = m;
        } else {
          off += n;
        }
        // Another frame goes into this batch only if it fits whole.
      } while (m < messages.size() &&
               out_.size() + std::min(kFrameBytes, messages[m].size() - off) + 14 <=
                   kWriteBatchBytes);
      if (auto st = WriteOut(std::nullopt, kText); !st) return st;
      written = whole;
    }
    return {};
  }

  Result<Message> Read() override {
    if (closed_by_user_) return Fail(std::string(kClosedByUser));
    if (read_error_) return Fail(*read_error_);
    Result<Message> r = Fail(std::string("websocket: message too big"));
    try {
      r = ReadMessage();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (!r) read_error_ = r.error();
    return r;
  }

  void Close() override {
    closed_by_user_ = true;
    t_->Shutdown();
  }

  void CloseWithCode(int code) override {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(code & 0xFF));
    Reply(kClose, payload);
    Close();
  }

  Clock::time_point LastWriteProgress() const override { return t_->LastWriteProgress(); }

 private:
  // With frame_mu_ held. Writes one frame whole, or fails; a user write
  // (no deadline) that fails breaks the connection for every later write.
  // A reply (with a deadline) that times out before its first byte left is
  // merely dropped; cut part-way, the stream is broken too.
  Status SendFrame(std::uint8_t opcode, bool fin, std::string_view payload, Deadline deadline) {
    if (auto st = Writable(); !st) return st;
    unsigned char key[4];
    if (!keys_.Next(key)) return Fail(std::string("websocket: no random bytes for the mask"));
    out_.clear();
    AppendFrame(out_, opcode, fin, payload, key);
    return WriteOut(deadline, opcode);
  }

  // With frame_mu_ held: whether frames may still be written.
  Status Writable() {
    if (write_error_) return Fail(*write_error_);
    if (closed_by_user_) {
      write_error_ = Error(std::string(kClosedByUser));
      return Fail(*write_error_);
    }
    if (close_sent_) return Fail(std::string(kCloseSent));
    return {};
  }

  // With frame_mu_ held: writes the frames in out_ (the last of them of
  // kind opcode) whole, or fails.
  Status WriteOut(Deadline deadline, std::uint8_t opcode) {
    std::size_t written = 0;
    auto st = t_->Write(out_, deadline, written);
    if (out_.capacity() > 4 * kReadChunk) std::string().swap(out_);
    if (st) {
      if (opcode == kClose) close_sent_ = true;
      return {};
    }
    const bool dropped = deadline && written == 0 && st.error().message() == kTimeoutText;
    if (dropped) return st;
    write_error_ = closed_by_user_ ? Error(std::string(kClosedByUser))
                                   : Error("websocket: write: " + st.error().message());
    if (!closed_by_user_) EndByWriteFailure(*write_error_);
    return Fail(*write_error_);
  }

  // A write that failed has broken the stream: the connection ends at once
  // with its error. The shutdown wakes the reader, whose read then fails
  // with that error rather than with whatever the shutdown shows it, so
  // that a dead connection that the read alone might not notice is noticed
  // by the first write that meets it.
  void EndByWriteFailure(const Error& error) {
    {
      std::lock_guard<std::mutex> lock(ended_mu_);
      if (!ended_by_write_) ended_by_write_ = error;
    }
    t_->Shutdown();
  }

  std::optional<Error> EndedByWrite() const {
    std::lock_guard<std::mutex> lock(ended_mu_);
    return ended_by_write_;
  }

  // A control frame the client writes by itself, within kReplyTimeout; a
  // user write blocked on a full socket holds the frame mutex, in which case
  // the reply is given up.
  void Reply(std::uint8_t opcode, std::string_view payload) {
    const auto deadline = Clock::now() + kReplyTimeout;
    if (!frame_mu_.try_lock_until(deadline)) return;
    std::lock_guard<FrameMutex> lock(frame_mu_, std::adopt_lock);
    (void)SendFrame(opcode, true, payload, deadline);
  }

  Error ReadFailure(const Error& e) const {
    if (closed_by_user_) return Error(std::string(kClosedByUser));
    if (auto write = EndedByWrite()) return *write;
    return Error("websocket: read: " + e.message());
  }

  Error EndOfStream() const {
    if (closed_by_user_) return Error(std::string(kClosedByUser));
    if (auto write = EndedByWrite()) return *write;
    return Error(std::string("websocket: unexpected EOF"));
  }

  // Answers with close 1002 carrying the description, then ends the
  // connection: nothing after the offending frame can be trusted.
  Error Violation(std::string description) {
    if (description.size() > 123) description.resize(123);
    std::string payload("\x03\xEA", 2);  // 1002
    payload += description;
    Reply(kClose, payload);
    t_->Shutdown();
    if (closed_by_user_) return Error(std::string(kClosedByUser));
    return Error("websocket: protocol violation: " + description);
  }

  // Makes at least n unread bytes available in rbuf_.
  Status Fill(std::size_t n) {
    while (rend_ - rpos_ < n) {
      if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
      auto got = t_->ReadSome(rbuf_.data() + rend_, rbuf_.size() - rend_, std::nullopt);
      if (!got) return Fail(ReadFailure(got.error()));
      if (*got == 0) return Fail(EndOfStream());
      rend_ += *got;
    }
    return {};
  }

  // Appends len payload bytes to dst: what is buffered, then straight from
  // the transport into dst (a large message is not copied twice).
  Status ReadPayload(std::string& dst, std::uint64_t len) {
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(len, rend_ - rpos_));
    dst.append(rbuf_.data() + rpos_, buffered);
    rpos_ += buffered;
    len -= buffered;
    while (len > 0) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, kPayloadChunk));
      const std::size_t old = dst.size();
      dst.resize(old + chunk);
      auto got = t_->ReadSome(dst.data() + old, chunk, std::nullopt);
      const std::size_t n = got ? *got : 0;
      dst.resize(old + n);
      if (!got) return Fail(ReadFailure(got.error()));
      if (n == 0) return Fail(EndOfStream());
      len -= n;
    }
    return {};
  }

  Result<Message> ReadMessage() {
    Message msg;
    bool in_message = false;
    for (;;) {
      if (auto st = Fill(2); !st) return Fail(st.error());
      const auto b0 = static_cast<unsigned char>(rbuf_[rpos_]);
      const auto b1 = static_cast<unsigned char>(rbuf_[rpos_ + 1]);
      const bool fin = (b0 & 0x80) != 0;
      const std::uint8_t opcode = b0 & 0x0F;
      const bool masked = (b1 & 0x80) != 0;
      const std::size_t len7 = b1 & 0x7F;
      const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t head = 2 + extra + (masked ? 4 : 0);
      if (auto st = Fill(head); !st) return Fail(st.error());
      std::uint64_t len = len7;
      if (extra > 0) {
        len = 0;
        for (std::size_t i = 0; i < extra; ++i) {
          len = (len << 8) | static_cast<unsigned char>(rbuf_[rpos_ + 2 + i]);
        }
      }

      if ((b0 & 0x70) != 0) return Fail(Violation("reserved bits set"));
      if (masked) return Fail(Violation("masked frame from the server"));
      if ((len >> 63) != 0) return Fail(Violation("frame length out of range"));
      const bool control = (opcode & 0x8) != 0;
      if (control) {
        if (opcode != kClose && opcode != kPing && opcode != kPong) {
          return Fail(Violation("reserved opcode " + std::to_string(opcode)));
        }
        if (!fin) return Fail(Violation("fragmented control frame"));
        if (len > 125) return Fail(Violation("control frame longer than 125 bytes"));
      } else if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
        return Fail(Violation("reserved opcode " + std::to_string(opcode)));
      } else if (opcode == kContinuation && !in_message) {
        return Fail(Violation("continuation without a message"));
      } else if (opcode != kContinuation && in_message) {
        return Fail(Violation("new message inside a fragmented one"));
      }
      rpos_ += head;

      if (!control) {
        if (opcode != kContinuation) {
          msg.binary = opcode == kBinary;
          in_message = true;
        }
        if (auto st = ReadPayload(msg.data, len); !st) return Fail(st.error());
        if (fin) return msg;
        continue;
      }

      const auto n = static_cast<std::size_t>(len);
      if (auto st = Fill(n); !st) return Fail(st.error());
      const std::string payload(rbuf_.data() + rpos_, n);
      rpos_ += n;
      if (opcode == kPing) {
        Reply(kPong, payload);
        continue;
      }
      if (opcode == kPong) continue;
      return Fail(OnClose(payload));
    }
  }

  // The server's close frame: echoed with the same code and no reason (an
  // empty frame for an empty one); the read then fails with the close.
  Error OnClose(std::string_view payload) {
    if (payload.size() == 1) return Violation("close frame with a 1-byte payload");
    std::optional<int> code;
    std::string_view reason;
    if (payload.size() >= 2) {
      code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      if (!ValidCloseCode(*code)) return Violation("invalid close code " + std::to_string(*code));
      reason = payload.substr(2);
      if (!format::IsValidUTF8(reason)) return Violation("close reason is not valid UTF-8");
    }
    Reply(kClose, payload.substr(0, code ? 2 : 0));
    if (closed_by_user_) return Error(std::string(kClosedByUser));
    return Error(CloseText(code, reason));
  }

  const std::unique_ptr<Transport> t_;
  std::atomic<bool> closed_by_user_{false};

  // Held for the writing of one whole frame, by WriteText (blocking) and by
  // the reader's replies (bounded wait). Guards the state below: the first
  // write error, whether our close frame went out, the key pool, the
  // frame buffer.
  FrameMutex frame_mu_;
  std::optional<Error> write_error_;
  bool close_sent_ = false;
  MaskKeys keys_;
  std::string out_;

  // The error of the write that ended the connection, for the reader.
  mutable std::mutex ended_mu_;
  std::optional<Error> ended_by_write_;

  // Reader only.
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::optional<Error> read_error_;
};

}  // namespace

std::shared_ptr<Conn> NewConn(std::unique_ptr<Transport> transport, std::string early,
                              std::size_t read_buffer_size) {
  return std::make_shared<Connection>(std::move(transport), std::move(early), read_buffer_size);
}

}  // namespace talvoro::ws
