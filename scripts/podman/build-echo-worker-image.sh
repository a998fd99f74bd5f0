#!/usr/bin/env bash
# Builds the image talvoro/echo-worker:0.1.0 in Podman's local store: the
# static echo worker (cmd/echo-worker) in an image FROM scratch.
#
#   scripts/podman/build-echo-worker-image.sh [BINARY]
#
# BINARY is an echo-worker already built (the tests pass the one of their
# build); without it the worker is compiled here with g++. An image of the
# same content is left as it is. Exits with status 77 when Podman cannot run
# on this machine at all, so that a test fixture can tell that from a
# failure.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
IMAGE="talvoro/echo-worker:0.1.0"
# shellcheck source=env.sh
. "$HERE/env.sh"

if ! command -v podman >/dev/null 2>&1; then
  echo "podman is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
if ! info_err="$(podman info 2>&1 >/dev/null)"; then
  echo "podman cannot start here: $info_err" >&2
  exit 77
fi

context="$(mktemp -d)"
trap 'rm -rf "$context"' EXIT
if [ $# -ge 1 ]; then
  cp "$1" "$context/echo-worker"
else
  "${CXX:-g++}" -std=c++20 -O2 -static -o "$context/echo-worker" "$ROOT/cmd/echo-worker/main.cc"
fi
cp "$ROOT/cmd/echo-worker/Containerfile" "$context/Containerfile"

# The content's digest as a label: an image that carries it already needs no
# new build (tests call this script on every run).
digest="$(cat "$context/echo-worker" "$context/Containerfile" | sha256sum | cut -d' ' -f1)"
current="$(podman image inspect --format '{{index .Labels "talvoro.content"}}' "$IMAGE" 2>/dev/null || true)"
if [ "$current" = "$digest" ]; then
  exit 0
fi
old_id="$(podman image inspect --format '{{.Id}}' "$IMAGE" 2>/dev/null || true)"
# --layers=false: no intermediate images left behind as a build cache.
podman build --quiet --layers=false --label "talvoro.content=$digest" --tag "$IMAGE" "$context" >/dev/null
echo "built $IMAGE"
# The image this build replaced, if this script made it (it carries the
# label) and nothing else uses or names it now; otherwise it stays.
if [ -n "$current" ] && [ -n "$old_id" ] &&
   [ "$old_id" != "$(podman image inspect --format '{{.Id}}' "$IMAGE")" ]; then
  podman rmi "$old_id" >/dev/null 2>&1 || true
fi
