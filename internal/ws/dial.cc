// Dial: TCP (directly or through a proxy tunnel), TLS, the opening
// handshake; all within one deadline, and each step given up as soon as the
// caller's stop token fires.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <stop_token>
#include <vector>

#include "internal/format/ascii.h"
#include "internal/platform/inet.h"
#include "internal/platform/socket.h"
#include "internal/proxy/proxy.h"
#include "internal/ws/cancel.h"
#include "internal/ws/websocket_internal.h"
#include "internal/ws/host_lookup.h"
#include "internal/ws/transport.h"
#include "internal/ws/tunnel.h"
#include "internal/ws/url.h"
#include "internal/version.h"
#include "internal/ws/websocket.h"

namespace talvoro::ws {

namespace {

const std::string kUserAgent = std::string("talvoro-node/") + kProjectVersion;
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A server's answer head larger than this is not a WebSocket server's.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::string_view kBadHandshake = "websocket: bad handshake";

std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  return out;
}

std::string AcceptFor(const std::string& key) {
  const std::string s = key + std::string(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Base64(digest, sizeof digest);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token (case-insensitive).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (format::ToLowerASCII(Trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool IsUpgrade(std::string_view head, const std::string& accept) {
  std::size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  if (status.substr(0, 5) != "HTTP/") return false;
  const std::size_t sp = status.find(' ');
  if (sp == std::string_view::npos || status.substr(sp + 1, 3) != "101" ||
      (status.size() > sp + 4 && status[sp + 4] != ' ')) {
    return false;
  }
  bool upgrade = false;
  bool connection = false;
  int accepts = 0;
  bool accept_ok = false;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = format::ToLowerASCII(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "upgrade") {
      upgrade = upgrade || HasToken(value, "websocket");
    } else if (name == "connection") {
      connection = connection || HasToken(value, "upgrade");
    } else if (name == "sec-websocket-accept") {
      ++accepts;
      accept_ok = value == accept;
    }
  }
  return upgrade && connection && accepts == 1 && accept_ok;
}

namespace {

// A non-blocking connect to each address in turn until one succeeds.
Result<platform::Socket> ConnectTCP(const std::vector<std::string>& addresses, int port,
                                    const std::string& what, Clock::time_point deadline,
                                    const DialCancel& cancel) {
  std::string last = "no address";
  for (const auto& a : addresses) {
    if (!platform::ParseIPv4(a) && !platform::ParseIPv6(a)) continue;
    bool in_progress = false;
    auto socket = platform::Socket::StartConnect(a, port, in_progress);
    if (!socket) {
      last = socket.error().message();
      continue;
    }
    if (in_progress) {
      switch (WaitSocketOrCancel(*socket, platform::kPollOut, deadline, &cancel)) {
        case Waited::kReady:
          break;
        case Waited::kTimedOut:
          return Fail(what + ": " + std::string(kTimeoutText));
        case Waited::kCancelled:
          return Fail(what + ": " + std::string(kCancelledText));
      }
      if (const int err = socket->ConnectError(); err != 0) {
        last = platform::SocketErrorText(err);
        continue;
      }
    }
    return std::move(*socket);
  }
  return Fail(what + ": " + last);
}

std::string HandshakeError(const Error& e) {
  return "websocket handshake: " + e.message();
}

// Sends the upgrade request and reads the answer's head; returns the bytes
// that came after it (the start of the first frames).
Result<std::string> ReadUpgrade(Transport& t, const URL& url, Clock::time_point deadline) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(std::string("websocket: no random bytes for the key"));
  const std::string key = Base64(raw, sizeof raw);
  const std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.HostHeader() +
                              "\r\nUser-Agent: " + kUserAgent +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::size_t written = 0;
  if (auto st = t.Write(request, deadline, written); !st) return Fail(HandshakeError(st.error()));

  std::string in;
  std::size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) return Fail(std::string(kBadHandshake));
    const std::size_t old = in.size();
    in.resize(old + 4096);
    auto got = t.ReadSome(in.data() + old, 4096, deadline);
    in.resize(old + (got ? *got : 0));
    if (!got) return Fail(HandshakeError(got.error()));
    if (*got == 0) return Fail(std::string("websocket handshake: unexpected EOF"));
  }
  // Whatever the server answered instead of a valid 101 stays out of the
  // error.
  if (end > kMaxHead || !IsUpgrade(std::string_view(in).substr(0, end), AcceptFor(key))) {
    return Fail(std::string(kBadHandshake));
  }
  return in.substr(end + 4);
}

// ReadUpgrade, given up when cancel fires: the stop shuts the transport
// down, which wakes the write or read in progress.
Result<std::string> OpeningHandshake(Transport& t, const URL& url, Clock::time_point deadline,
                                     const DialCancel& cancel) {
  const auto shutdown = [&t] { t.Shutdown(); };
  // Runs at once when the stop came before.
  const std::stop_callback<decltype(shutdown)> on_stop(cancel.token(), shutdown);
  auto head = ReadUpgrade(t, url, deadline);
  // Whatever the shutdown made of the exchange, and even when it came just
  // after a good answer (the stream is cut), the dial was cancelled.
  if (cancel.requested()) return Fail(HandshakeError(Error(std::string(kCancelledText))));
  return head;
}

Result<std::shared_ptr<Conn>> DialURL(const URL& url, const std::optional<proxy::Proxy>& proxy,
                                      Clock::time_point deadline, const DialCancel& cancel) {
  const auto remaining = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  platform::Socket socket;
  if (proxy) {
    auto tunnel = OpenTunnel(*proxy, url.host, url.port, remaining(), &cancel);
    if (!tunnel) return Fail(tunnel.error());
    socket = std::move(*tunnel);
  } else {
    const std::string host_port = url.HostHeader().find(':') != std::string::npos
                                      ? url.HostHeader()
                                      : url.HostHeader() + ":" + std::to_string(url.port);
    auto addresses = ResolveHost(url.host, remaining(), cancel.token());
    if (!addresses) return Fail(addresses.error());
    auto connected = ConnectTCP(*addresses, url.port, "dial tcp " + host_port, deadline, cancel);
    if (!connected) return Fail(connected.error());
    socket = std::move(*connected);
  }
  // Every control message is small and sent on its own; Nagle's algorithm
  // with delayed ACKs would hold them back.
  socket.SetNoDelay();

  auto transport = url.tls ? TLSTransport(std::move(socket), url.host, deadline, &cancel)
                           : PlainTransport(std::move(socket));
  if (!transport) return Fail(transport.error());
  auto early = OpeningHandshake(**transport, url, deadline, cancel);
  if (!early) return Fail(early.error());
  return NewConn(std::move(*transport), std::move(*early));
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const std::string& url_text, std::chrono::milliseconds timeout,
                                   std::stop_token cancel) {
  const auto deadline = Clock::now() + timeout;
  auto url = ParseURL(url_text);
  if (!url) return Fail(url.error());
  auto proxy = proxy::FromEnvironment(url->tls ? "https" : "http", url->host, url->port);
  if (!proxy) return Fail(proxy.error());
  try {
    auto cancelled = DialCancel::Follow(std::move(cancel));
    if (!cancelled) return Fail(cancelled.error());
    return DialURL(*url, *proxy, deadline, **cancelled);
  } catch (const std::exception& e) {
    // Allocation: nothing the caller can tell apart.
    return Fail(std::string("websocket: ") + e.what());
  }
}

}  // namespace talvoro::ws
