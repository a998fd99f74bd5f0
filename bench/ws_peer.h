// Loopback WebSocket peers for the benchmarks: a sink server that reads and
// counts whole messages as fast as it can, and a bare client that writes
// messages with nothing of the agent in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro::bench {

struct SinkOptions {
  // Called on the connection's own thread with each whole message as soon
  // as it has been read (for latency measurements).
  std::function<void(std::string_view)> on_message;
  // Written to each connection after its first message (a node's greeting),
  // once Release has been called; the connection is not read meanwhile.
  std::vector<std::string> after_greeting;
};

class SinkServer {
 public:
  SinkServer();  // listens on 127.0.0.1, ephemeral port
  explicit SinkServer(SinkOptions options);
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  int port() const;
  // Whole messages received over all connections so far.
  uint64_t messages() const;
  // Blocks until at least n messages have arrived.
  void WaitForMessages(uint64_t n) const;
  // Lets the connections write SinkOptions::after_greeting.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to ws://127.0.0.1:port/ and writes count text messages of the
// given content, one after another, from the calling thread. Returns the
// number written.
uint64_t BareWrite(int port, const std::string& message, uint64_t count);

}  // namespace talvoro::bench
