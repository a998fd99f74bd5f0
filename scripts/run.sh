#!/usr/bin/env bash
# scripts/run.sh             the demo: installs, builds, and runs a node with a
#                            local hub and chat backend (scripts/demo.sh)
# scripts/run.sh CONFIG      installs what the build needs, builds a release
#                            binary and starts the node with the configuration
#                            file CONFIG. The node runs in the current
#                            directory, so a relative workingDir in the file
#                            is taken from there.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 0 ]; then
  exec "$ROOT/scripts/demo.sh"
fi
CONFIG="$1"

"$ROOT/scripts/install-deps.sh"
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build build/release --target talvoro-node -j "$(nproc)")
exec "$ROOT/build/release/cmd/talvoro-node/talvoro-node" start --config "$CONFIG"
