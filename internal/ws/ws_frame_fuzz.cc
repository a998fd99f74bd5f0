// libFuzzer target for the frame reader: whatever a server sends after the
// opening handshake must end in messages and an error, never in a crash or a
// hang, and must be read as RFC 6455 frames are.
//
// Input: the first byte says how much of the rest arrived together with the
// handshake's head (the reader's early bytes); the remainder comes through
// the socket, whose peer end is then shut for writing, so the reading ends
// at EOF. The second byte picks the reader's buffer size: 1 to 32 bytes, so
// that frames straddle its end and make it grow, or (255) the node's own. The messages read, the error that ends the reading and the frames
// the client answers with (a pong per ping, the echo of a close, a close
// 1002 after a violation) are checked against a plain decoding of the same
// bytes below.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/format/utf8.h"
#include "internal/ws/transport.h"
#include "internal/ws/websocket_internal.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

struct Frame {
  int opcode;
  std::string payload;
};

struct Expected {
  std::vector<talvoro::ws::Message> messages;
  std::string error;         // the whole error, or
  std::string error_prefix;  // for a close: its start and
  std::string error_suffix;  // its end (the code's name lies between)
  std::vector<Frame> replies;
};

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// The stream decoded frame by frame, with the checks in the order of the
// protocol's rules: the header first, then the payload.
Expected Decode(std::string_view in) {
  Expected out;
  size_t pos = 0;
  const auto violation = [&](std::string description) {
    if (description.size() > 123) description.resize(123);
    out.replies.push_back({0x8, std::string("\x03\xEA", 2) + description});
    out.error = "websocket: protocol violation: " + description;
    return out;
  };
  const auto eof = [&] {
    out.error = "websocket: unexpected EOF";
    return out;
  };
  talvoro::ws::Message msg;
  bool in_message = false;
  while (true) {
    if (in.size() - pos < 2) return eof();
    const auto b0 = static_cast<unsigned char>(in[pos]);
    const auto b1 = static_cast<unsigned char>(in[pos + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    const size_t len7 = b1 & 0x7F;
    const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t head = 2 + extra + (masked ? 4 : 0);
    if (in.size() - pos < head) return eof();
    std::uint64_t len = len7;
    if (extra > 0) {
      len = 0;
      for (size_t i = 0; i < extra; ++i) len = len << 8 | static_cast<unsigned char>(in[pos + 2 + i]);
    }
    if ((b0 & 0x70) != 0) return violation("reserved bits set");
    if (masked) return violation("masked frame from the server");
    if (len >> 63 != 0) return violation("frame length out of range");
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (opcode != 0x8 && opcode != 0x9 && opcode != 0xA) {
        return violation("reserved opcode " + std::to_string(opcode));
      }
      if (!fin) return violation("fragmented control frame");
      if (len > 125) return violation("control frame longer than 125 bytes");
    } else if (opcode > 0x2) {
      return violation("reserved opcode " + std::to_string(opcode));
    } else if (opcode == 0x0 && !in_message) {
      return violation("continuation without a message");
    } else if (opcode != 0x0 && in_message) {
      return violation("new message inside a fragmented one");
    }
    pos += head;
    if (in.size() - pos < len) return eof();
    const std::string_view payload = in.substr(pos, len);
    pos += len;

    if (!control) {
      if (opcode != 0x0) {
        msg.binary = opcode == 0x2;
        in_message = true;
      }
      msg.data += payload;
      if (fin) {
        out.messages.push_back(std::move(msg));
        msg = {};
        in_message = false;
      }
      continue;
    }
    if (opcode == 0x9) {
      out.replies.push_back({0xA, std::string(payload)});
      continue;
    }
    if (opcode == 0xA) continue;
    // Close.
    if (payload.size() == 1) return violation("close frame with a 1-byte payload");
    int code = 1005;
    std::string_view reason;
    if (payload.size() >= 2) {
      code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
      if (!ValidCloseCode(code)) return violation("invalid close code " + std::to_string(code));
      reason = payload.substr(2);
      if (!talvoro::format::IsValidUTF8(reason)) return violation("close reason is not valid UTF-8");
    }
    out.replies.push_back({0x8, std::string(payload.substr(0, payload.size() >= 2 ? 2 : 0))});
    out.error_prefix = "websocket: close " + std::to_string(code);
    out.error_suffix = reason.empty() ? "" : ": " + std::string(reason);
    return out;
  }
}

// The client's frames as the peer receives them: final, masked, short.
std::vector<Frame> ClientFrames(std::string_view in) {
  std::vector<Frame> out;
  size_t pos = 0;
  while (pos < in.size()) {
    Check(in.size() - pos >= 6, "cut client frame head");
    const auto b0 = static_cast<unsigned char>(in[pos]);
    const auto b1 = static_cast<unsigned char>(in[pos + 1]);
    Check((b0 & 0xF0) == 0x80, "client frame not final or with reserved bits");
    Check((b1 & 0x80) != 0, "client frame not masked");
    const size_t len = b1 & 0x7F;
    Check(len <= 125, "client control frame too long");
    Check(in.size() - pos >= 6 + len, "cut client frame");
    const std::string_view key = in.substr(pos + 2, 4);
    Frame f{b0 & 0x0F, std::string(in.substr(pos + 6, len))};
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    out.push_back(std::move(f));
    pos += 6 + len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Larger inputs could fill a socket's buffer before anyone reads it (the
  // input, or the pongs to thousands of pings).
  if (size < 2 || size > 16 * 1024) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t early = stream.size() * data[0] / 255;
  const size_t buffer = data[1] == 255 ? talvoro::ws::kReadChunk : 1 + data[1] % 32;
  const Expected want = Decode(stream);
  // The replies wait in the socket until the end; a socket holds a few
  // hundred small writes, after which a pong would wait for its time-out.
  if (want.replies.size() > 64) return 0;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Adopting a descriptor cannot fail on POSIX.
  auto peer = talvoro::platform::Socket::Adopt(fds[1]);
  auto mine = talvoro::platform::Socket::Adopt(fds[0]);
  if (!peer || !mine) return 0;
  const int peer_fd = static_cast<int>(peer->get());
  const std::string_view later = stream.substr(early);
  if (!later.empty() &&
      ::send(peer_fd, later.data(), later.size(), MSG_DONTWAIT) != static_cast<ssize_t>(later.size())) {
    return 0;
  }
  ::shutdown(peer_fd, SHUT_WR);
  auto transport = talvoro::ws::PlainTransport(std::move(*mine));
  if (!transport) return 0;
  auto conn = talvoro::ws::NewConn(std::move(*transport), std::string(stream.substr(0, early)),
                                   buffer);

  // Each message takes at least one byte of input, so this ends.
  size_t read = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    auto got = conn->Read();
    if (!got) {
      const std::string& e = got.error().message();
      if (want.error.empty()) {
        Check(e.rfind(want.error_prefix, 0) == 0 && e.size() >= want.error_suffix.size() &&
                  e.compare(e.size() - want.error_suffix.size(), std::string::npos, want.error_suffix) == 0,
              "close error differs");
      } else {
        Check(e == want.error, "error differs");
      }
      // The error stays.
      auto again = conn->Read();
      Check(!again && again.error().message() == e, "error not kept");
      break;
    }
    Check(read < want.messages.size(), "message beyond the decoded ones");
    Check(got->binary == want.messages[read].binary && got->data == want.messages[read].data,
          "message differs");
    ++read;
  }
  Check(read == want.messages.size(), "messages missing");
  conn->Close();

  // What the client answered, in order.
  std::string answered;
  char buf[4096];
  for (ssize_t n; (n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) answered.append(buf, n);
  const std::vector<Frame> replies = ClientFrames(answered);
  Check(replies.size() == want.replies.size(), "number of replies differs");
  for (size_t i = 0; i < replies.size(); ++i) {
    Check(replies[i].opcode == want.replies[i].opcode && replies[i].payload == want.replies[i].payload,
          "reply differs");
  }
  return 0;
}
