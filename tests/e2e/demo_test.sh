#!/usr/bin/env bash
# demo_test.sh BUILD_DIR: runs the demo (scripts/demo.sh) with the programs
# of BUILD_DIR, as a user would see it:
#   - a port that is taken, or a package that cannot be installed, ends it
#     with a clear sentence before anything starts;
#   - on free ports it reaches the job's result and the streamed answer, and
#     the curl command it prints pushes more work; the console's address
#     comes first, and the console is there;
#   - no secret in its output;
#   - Ctrl-C, while a job's container runs, stops node, hub, backend and the
#     container, and removes the node's key.
# Exits 77 (skipped) where Podman cannot start at all.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../support/record.sh
. "$ROOT/tests/support/record.sh"
BUILD="$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd)"
DEMO="$ROOT/scripts/demo.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
show() {  # file: for a failure's context
  echo "--- $1:" >&2
  cat "$1" >&2 || true
}

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the demo runs Podman as root, and this test runs as $(id -un)"
  exit 77
fi
# shellcheck source=SCRIPTDIR/../../scripts/podman/env.sh
. "$ROOT/scripts/podman/env.sh"
if ! info_err="$(podman info 2>&1 >/dev/null)"; then
  echo "skipped: podman cannot start here: $info_err"
  exit 77
fi

tmp="$(mktemp -d)"
holder="" demo="" long_job=""
cleanup() {
  if [ -e "$tmp/run.out" ]; then record_output "demo output" "$tmp/run.out"; fi
  # A demo still running is stopped as Ctrl-C stops it, so that it takes
  # its processes with it.
  if [ -n "$demo" ]; then
    kill -INT -- "-$demo" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      kill -0 "$demo" 2>/dev/null || break
      sleep 0.1
    done
  fi
  for pid in $demo $holder $long_job; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  # Only if the demo failed to clean up after itself.
  if [ -d "$tmp/run/talvoro-work" ]; then
    "$ROOT/packaging/stop-jobs.sh" "$tmp/run/talvoro-work" || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() {  # file text seconds pid: until file has text, or pid ended
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

export TALVORO_DEMO_BIN_DIR="$BUILD"

# --- A taken port: one clear sentence, status 1, before anything starts.
"$BUILD/cmd/talvoro-devhub/talvoro-devhub" chat-backend --listen 127.0.0.1:0 \
  >"$tmp/holder.url" 2>/dev/null &
holder=$!
wait_for "$tmp/holder.url" "http://" 30 "$holder" || fail "the port holder did not start"
taken="$(sed 's/.*://' "$tmp/holder.url")"
for which in HUB BACKEND; do
  status=0
  env TALVORO_DEMO_HUB_PORT=0 TALVORO_DEMO_BACKEND_PORT=0 "TALVORO_DEMO_${which}_PORT=$taken" \
    TALVORO_DEMO_DIR="$tmp/taken" \
    "$DEMO" >"$tmp/taken.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { show "$tmp/taken.out"; fail "taken $which port: status $status, want 1"; }
  want="demo: port $taken on 127.0.0.1 is taken by another program; stop it, or run the demo on another port with TALVORO_DEMO_${which}_PORT=PORT"
  grep -qxF "$want" "$tmp/taken.out" || { show "$tmp/taken.out"; fail "taken $which port: no clear sentence"; }
  ! grep -q '==> Starting' "$tmp/taken.out" || fail "taken $which port: the demo went on"
done
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""

# --- A package that cannot be installed: a clear sentence, status 1. Fake
# dpkg-query and apt-get: nothing counts as installed, and the install fails
# as apt-get fails for a package it cannot find.
fake="$tmp/fake-apt"
mkdir -p "$fake"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
# shellcheck disable=SC2016 # $1 is the fake's own
printf '#!/bin/sh\n[ "$1" = update ] && exit 0\necho "E: Unable to locate package" >&2\nexit 100\n' \
  >"$fake/apt-get"
chmod +x "$fake/dpkg-query" "$fake/apt-get"
status=0
env -u TALVORO_DEMO_BIN_DIR PATH="$fake:$PATH" TALVORO_DEMO_DIR="$tmp/no-install" \
  TALVORO_DEMO_HUB_PORT=0 TALVORO_DEMO_BACKEND_PORT=0 \
  "$DEMO" >"$tmp/no-install.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { show "$tmp/no-install.out"; fail "failed install: status $status, want 1"; }
grep -qxF "demo: could not install the Debian packages the demo needs (apt's messages are above)" \
  "$tmp/no-install.out" || { show "$tmp/no-install.out"; fail "failed install: no clear sentence"; }
grep -qF "install-deps: apt-get could not install " "$tmp/no-install.out" ||
  { show "$tmp/no-install.out"; fail "failed install: install-deps said nothing"; }
! grep -q '==> Building' "$tmp/no-install.out" || fail "failed install: the demo went on"

# --- The whole demo on free ports. Job control, so that the demo runs in a
# process group of its own that Ctrl-C (SIGINT to the group) reaches, as in
# a terminal.
out="$tmp/run.out"
set -m
TALVORO_DEMO_HUB_PORT=0 TALVORO_DEMO_BACKEND_PORT=0 TALVORO_DEMO_DIR="$tmp/run" \
  "$DEMO" >"$out" 2>&1 &
demo=$!
set +m
wait_for "$out" "Press Ctrl-C" 600 "$demo" || { show "$out"; fail "the demo did not get to its hint"; }

grep -qF '"outputJson":{"echo":{"text":"hello from the talvoro demo"}},"type":"job.completed"' "$out" ||
  { show "$out"; fail "no job result"; }
grep -qxF '  Hello from the talvoro dev backend! This answer reached you one word at a time.' "$out" ||
  { show "$out"; fail "no streamed answer"; }
running="$(grep '^==> Running: node ' "$out")"
node_id="$(sed -E 's/^==> Running: node ([^,]+), .*/\1/' <<<"$running")"
hub="$(sed -E 's/.*, hub (http:[^,]+), .*/\1/' <<<"$running")"
backend="$(sed -E 's/.*, chat backend (http:[^ ]+)\/v1$/\1/' <<<"$running")"
if [ -z "$node_id" ] || [ -z "$hub" ] || [ -z "$backend" ]; then
  fail "no address line: $running"
fi

# The console's address comes first, and the hub serves the console there.
console="$(sed -n 's/^Console: \(http:[^ ]*\) .*/\1/p' "$out")"
[ "$console" = "$hub/" ] || fail "no console address, or another than the hub's: $console"
[ "$(grep -m1 -n '^Console: ' "$out" | cut -d: -f1)" -lt "$(grep -m1 -n '^==> Running: ' "$out" | cut -d: -f1)" ] ||
  fail "the console's address is not printed first"
curl -sf --max-time 10 "$console" | grep -qF '<title>talvoro-devhub console</title>' ||
  fail "no console at $console"

# The printed command pushes another job, as it says.
job_cmd="$(grep -F "curl -sN -H 'Content-Type: application/json' -d '{\"type\":\"echo.v1\"" "$out")"
grep -qF "$hub/admin/nodes/$node_id/jobs" <<<"$job_cmd" || fail "the job command names another node: $job_cmd"
eval "$job_cmd" >"$tmp/again.out"
grep -qF '"outputJson":{"echo":{"text":"again"}},"type":"job.completed"' "$tmp/again.out" ||
  { show "$tmp/again.out"; fail "the printed job command did not run a job"; }

# No secret in the output: the node's key (from its file) and the hub's
# password (whose file is gone once the hub read it).
key="$(sed -n 's/^    nodeKey: //p' "$tmp/run/talvoro-node.yaml")"
[ -n "$key" ] || fail "no node key in the configuration file"
record_secret "node key" "$key"
! grep -qF "$key" "$out" || fail "the node's key is in the output"
[ ! -e "$tmp/run/hub-password" ] || fail "the password file stayed"

# Ctrl-C while a job's container runs.
eval "${job_cmd/'"text":"again"'/'"text":"long","sleepSeconds":600'}" >"$tmp/long.out" &
long_job=$!
wait_for "$tmp/long.out" '"type":"job.started"' 120 "$long_job" || { show "$tmp/long.out"; fail "the long job did not start"; }
work="$tmp/run/talvoro-work"
job_dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'job-*' | head -n 1)"
[ -n "$job_dir" ] || fail "no job directory while the long job runs"
# The container comes a moment after job.started.
for ((i = 0; i < 600; i++)); do
  [ -n "$(podman ps --all --quiet --filter "volume=$job_dir")" ] && break
  sleep 0.1
done
[ "$i" -lt 600 ] || fail "no container for $job_dir"
node_pids() {  # processes running in the demo's directory: the node
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$tmp/run" ] && echo "${p#/proc/}"
  done
  return 0
}
[ -n "$(node_pids)" ] || fail "no node process found before Ctrl-C"

kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
demo=""
[ "$status" -eq 130 ] || { show "$out"; fail "the demo ended with status $status after Ctrl-C, want 130"; }
grep -qF 'Stopped node, hub and chat backend.' "$out" || { show "$out"; fail "no word of stopping"; }
[ -z "$(node_pids)" ] || fail "a node process is left: $(node_pids)"
for url in "$hub" "$backend"; do
  ! port_taken "${url##*:}" || fail "$url still answers"
done
[ -z "$(podman ps --all --quiet --filter "volume=$job_dir")" ] || fail "the job's container is left"
[ ! -e "$tmp/run/talvoro-node.yaml" ] || fail "the configuration file with the node's key stayed"
wait "$long_job" 2>/dev/null || true
long_job=""
echo "demo_test: passed"
