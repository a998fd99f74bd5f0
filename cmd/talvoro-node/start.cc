#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/talvoro-node/commands.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/format/format.h"
#include "internal/log/log.h"

namespace talvoro::cmd {
namespace {

// Fixed, not growing: a node that lost its server comes back within this
// long of the server's return.
constexpr std::chrono::seconds kReconnectPause{5};

}  // namespace

void cmdStart(const std::vector<std::string>& args) {
  const std::string path = parseConfigFlag("start", args);
  Result<config::Config> loaded = config::Load(path);
  if (!loaded) logging::Fatal(loaded.error().message());

  // Loaded once: every connection and every task of every connection reads
  // this same record; a changed file takes effect at the next program start.
  const auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  // There is no orderly shutdown: the signal exists for the agent's sake and
  // never fires.
  const auto never = std::make_shared<agent::Context>();

  for (;;) {
    // A fresh agent per connection, so fresh job slots; jobs still running
    // for an earlier connection keep theirs.
    const std::shared_ptr<agent::Agent> a = agent::Agent::New(cfg);
    const Status ended = a->StartCtx(never);
    if (ended) continue;
    // The error may carry the server's text (a rejection's reason).
    logging::Print(format::EscapeControls("agent stopped: " + ended.error().message() +
                                          " \u2014 reconnecting in 5s"));
    std::this_thread::sleep_for(kReconnectPause);
  }
}

}  // namespace talvoro::cmd
