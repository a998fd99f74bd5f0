// The node agent: one control connection to the API server, from the dial to
// its end, and the capability report sent in the greeting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/ws/websocket.h"

namespace talvoro::agent {

inline constexpr const char* kAgentVersion = "0.1.0";

// A cancellation signal that can fire once. The start command passes one
// that never fires.
class Context {
 public:
  void Cancel();
  bool Cancelled() const;
  // Blocks until Cancel() has been called.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// A counting semaphore of job slots.
class Semaphore {
 public:
  explicit Semaphore(int64_t capacity);
  void Acquire();
  void Release();
  int64_t capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t capacity_;
  int64_t available_;
};

// "http" -> "ws" (first occurrence only) and "/ws/nodes" appended.
std::string ChannelURL(const std::string& api_url);

// The agent of one connection. It is always owned by shared_ptr: every task
// it starts holds a reference, so the agent and its (closed) connection stay
// valid for as long as any of them runs.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> New(std::shared_ptr<const config::Config> cfg);

  // Runs one connection on the calling thread; returns the error that ended
  // it (every way out is an error).
  Status StartCtx(const std::shared_ptr<Context>& ctx);
  // Runs StartCtx with a signal that never fires.
  Status Start();

  // Writes one control message whole; see the .cc for the locking rules.
  Status send(const json::Value& msg);

  const config::Config& cfg() const { return *cfg_; }
  Semaphore& sem() { return sem_; }

 private:
  explicit Agent(std::shared_ptr<const config::Config> cfg);

  void heartbeatLoop();
  Status readLoop();

  std::shared_ptr<const config::Config> cfg_;
  Semaphore sem_;
  std::mutex mu_;                      // held for the whole writing of one message
  std::shared_ptr<ws::Conn> conn_;     // set once, before any other task starts
  std::optional<Error> write_error_;   // first failed write; guarded by mu_
};

// The capability report sent in node.hello.
json::Value DetectCapabilities(const config::Config& cfg);

// Model ids to advertise; possibly empty, never absent.
std::vector<std::string> realtimeModels(const config::Config& cfg);
// The modes member: node.modes unchanged when models are advertised (null when
// never set), else node.modes without "realtime" entries ([] when empty).
json::Value advertisedModes(const config::Config& cfg,
                            const std::vector<std::string>& models);
// Asks realtime.baseUrl + "/models" for its model ids (4-second time-out).
Result<std::vector<std::string>> discoverModels(const config::Config& cfg);

}  // namespace talvoro::agent
