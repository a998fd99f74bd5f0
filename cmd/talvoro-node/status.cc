#include <string>
#include <vector>

#include "cmd/talvoro-node/commands.h"
#include "internal/config/config.h"
#include "internal/format/format.h"
#include "internal/log/log.h"

namespace talvoro::cmd {

void cmdStatus(const std::vector<std::string>& args) {
  const std::string path = parseConfigFlag("status", args);
  const Result<config::Config> cfg = config::Load(path);
  if (!cfg) logging::Fatal(cfg.error().message());

  // Only what identifies the node: the key and the realtime API key are
  // secrets and stay out of the output.
  const config::Node& node = cfg->Node;
  writeStdout("node " + format::Quote(node.Name) + " id=" + node.NodeID +
              " api=" + node.APIURL + " modes=" + format::List(node.Modes) + "\n");
}

}  // namespace talvoro::cmd
