// libFuzzer target: whatever a server sends after the opening handshake must
// end in a message or an error, never in a crash or a hang. The input is
// handed to the frame reader as bytes that arrived with the handshake; the
// peer end of the socket is shut for writing, so the read then meets EOF.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/ws/transport.h"
#include "internal/ws/websocket_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  talvoro::ws::UniqueFd peer(fds[1]);
  ::shutdown(peer.get(), SHUT_WR);
  auto transport = talvoro::ws::PlainTransport(talvoro::ws::UniqueFd(fds[0]));
  if (!transport) return 0;
  auto conn = talvoro::ws::NewConn(std::move(*transport),
                                   std::string(reinterpret_cast<const char*>(data), size));
  // Each message consumes at least one byte of input, so this ends.
  for (std::size_t i = 0; i <= size; ++i) {
    if (!conn->Read()) break;
  }
  conn->Close();
  return 0;
}
