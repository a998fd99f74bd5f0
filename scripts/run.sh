#!/usr/bin/env bash
# Installs what the build needs, builds a release binary and starts the node
# with the configuration file given as the first argument (default
# talvoro-node.yaml in the current directory). The node runs in the current
# directory, so a relative workingDir in the file is taken from there.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CONFIG="${1:-talvoro-node.yaml}"

"$ROOT/scripts/install-deps.sh"
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build build/release --target talvoro-node -j "$(nproc)")
exec "$ROOT/build/release/cmd/talvoro-node/talvoro-node" start --config "$CONFIG"
