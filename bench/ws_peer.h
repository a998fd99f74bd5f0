// Loopback WebSocket peers for the benchmarks: a sink server that reads and
// counts whole messages as fast as it can, and a bare client that writes
// messages with nothing of the agent in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace talvoro::bench {

class SinkServer {
 public:
  SinkServer();  // listens on 127.0.0.1, ephemeral port
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  int port() const;
  // Whole messages received over all connections so far.
  uint64_t messages() const;
  // Blocks until at least n messages have arrived.
  void WaitForMessages(uint64_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to ws://127.0.0.1:port/ and writes count text messages of the
// given content, one after another, from the calling thread. Returns the
// number written.
uint64_t BareWrite(int port, const std::string& message, uint64_t count);

}  // namespace talvoro::bench
