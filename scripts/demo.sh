#!/usr/bin/env bash
# The one-command demo (scripts/run.sh without arguments runs it): installs
# what is missing, builds, builds the echo worker image for Podman, starts the
# local hub and the scripted chat backend on loopback, registers a node with
# realtime serving, starts it, pushes one echo job (a real container) and one
# chat request to it, shows the replies as they arrive, and then keeps node,
# hub and backend running until Ctrl-C, which stops all of them. Meanwhile the
# hub's console (its address is printed first) shows all of it in a browser.
#
# Settings (environment):
#   TALVORO_DEMO_HUB_PORT      hub port on 127.0.0.1 (default 8091; 0: any free port)
#   TALVORO_DEMO_BACKEND_PORT  chat backend port (default 11434; 0: any free port)
#   TALVORO_DEMO_DIR           where the demo keeps its files (default build/demo)
#   TALVORO_DEMO_BIN_DIR       a build directory that has the programs already:
#                              nothing is installed or built (the tests use it)
#
# No secret reaches the output: the hub's password is generated into a file
# that only the hub reads, and the node's key stays in its configuration file
# (mode 0600), which is removed when the demo stops.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
HUB_PORT="${TALVORO_DEMO_HUB_PORT:-8091}"
BACKEND_PORT="${TALVORO_DEMO_BACKEND_PORT:-11434}"
RUN_DIR="${TALVORO_DEMO_DIR:-$ROOT/build/demo}"
mkdir -p "$RUN_DIR"
RUN_DIR="$(cd "$RUN_DIR" && pwd)"  # absolute: the node runs there, stop-jobs needs it so
BIN_DIR="${TALVORO_DEMO_BIN_DIR:-}"
MODEL="talvoro-demo"
EMAIL="demo@talvoro.invalid"
JSON='Content-Type: application/json'

step() { printf '\n==> %s\n' "$*"; }
die() {
  printf '\ndemo: %s\n' "$*" >&2
  exit 1
}

# --- Processes the demo starts, stopped by cleanup on every way out.
backend_pid="" hub_pid="" node_pid="" follow_pid="" node_started=0
WORK="$RUN_DIR/talvoro-work"

# shellcheck disable=SC2317 # called from the trap
stop_process() {  # pid: SIGTERM, then SIGKILL after 10 s
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317 # the trap runs it
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  # The node first, so that it starts no more containers; then the
  # containers of the jobs it was running (they belong to the engine and
  # would run on), then hub and backend.
  stop_process "$node_pid"
  if [ -n "$follow_pid" ]; then wait "$follow_pid" 2>/dev/null; fi
  if [ "$node_started" = 1 ]; then
    "$ROOT/packaging/stop-jobs.sh" "$WORK" 2>&1 | sed 's/^/  /' || true
  fi
  stop_process "$hub_pid"
  stop_process "$backend_pid"
  rm -f "$RUN_DIR/hub-password" "$RUN_DIR/talvoro-node.yaml"
  if [ -n "$backend_pid$hub_pid$node_pid" ]; then
    printf '\nStopped node, hub and chat backend. Their logs: %s/{node,hub,chat-backend}.log\n' "$RUN_DIR"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Whether something accepts connections on 127.0.0.1:port.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

check_port() {  # port, the variable that changes it
  [ "$1" = 0 ] && return 0
  if port_taken "$1"; then
    die "port $1 on 127.0.0.1 is taken by another program; stop it, or run the demo on another port with $2=PORT"
  fi
}

# Waits until file has a first line (a program's address) or pid ended;
# prints the line.
first_line() {  # file pid seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if [ -s "$1" ] && IFS= read -r line <"$1" && [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Why a program that was to print its address did not: a clear sentence for
# a port that is taken, else its last log line.
not_started() {  # name log port variable
  local last
  last="$(tail -n 1 "$2" 2>/dev/null | cut -d' ' -f3-)"
  case "$last" in
    *"Address already in use"*)
      die "port $3 on 127.0.0.1 is taken by another program; stop it, or run the demo on another port with $4=PORT" ;;
  esac
  die "the $1 did not start: ${last:-no message} (log: $2)"
}

# One line of a job's stream from the admin interface, shown as the message
# that passed. The hub writes members in name order, so an event reads
# {"event":...,"message":{...},"nodeId":"..."}.
show_event() {
  local line="$1" m
  case "$line" in
    '{"event":"sent","message":'* | '{"event":"message","message":'*)
      m="${line#*,\"message\":}"
      m="${m%,\"nodeId\":*}"
      case "$line" in
        '{"event":"sent"'*) printf '  hub -> node   %s\n' "$m" ;;
        *) printf '  node -> hub   %s\n' "$m" ;;
      esac ;;
    *) printf '  %s\n' "$line" ;;
  esac
}

# --- Checks before anything is installed or built.
[ "$(id -u)" -eq 0 ] ||
  die "run the demo as root (for example: sudo ./scripts/run.sh): it installs Debian packages and runs containers with Podman as root"
check_port "$HUB_PORT" TALVORO_DEMO_HUB_PORT
check_port "$BACKEND_PORT" TALVORO_DEMO_BACKEND_PORT
[ "$HUB_PORT" = 0 ] || [ "$HUB_PORT" != "$BACKEND_PORT" ] ||
  die "the hub and the chat backend need two different ports (both are $HUB_PORT)"

if [ -z "$BIN_DIR" ]; then
  step "Installing what is missing (scripts/install-deps.sh)"
  "$ROOT/scripts/install-deps.sh" ||
    die "could not install the Debian packages the demo needs (apt's messages are above)"
  step "Building talvoro-node, talvoro-devhub and the echo worker (build/release)"
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j "$(nproc)" --target talvoro-node talvoro-devhub echo-worker) ||
    die "the build failed (see above)"
  BIN_DIR="$ROOT/build/release"
fi
NODE_BIN="$BIN_DIR/cmd/talvoro-node/talvoro-node"
HUB_BIN="$BIN_DIR/cmd/talvoro-devhub/talvoro-devhub"
for p in "$NODE_BIN" "$HUB_BIN" "$BIN_DIR/cmd/echo-worker/echo-worker"; do
  [ -x "$p" ] || die "$p is missing: build it first"
done
command -v curl >/dev/null 2>&1 || die "curl is not installed (scripts/install-deps.sh installs it)"

# Podman as `docker`, for this script and for the node it starts: the
# project's containers.conf and the docker shim first on PATH, ahead of any
# other docker client.
# shellcheck source=SCRIPTDIR/podman/env.sh
. "$ROOT/scripts/podman/env.sh"
step "Echo worker image talvoro/echo-worker:0.1.0 (Podman)"
grid=1
image_status=0
"$ROOT/scripts/podman/build-echo-worker-image.sh" "$BIN_DIR/cmd/echo-worker/echo-worker" ||
  image_status=$?
case "$image_status" in
  0) echo "  ready" ;;
  77)
    grid=0
    echo "  Podman cannot run containers on this machine (see above): the demo runs without the grid job" ;;
  *) die "could not build the echo worker image (see above)" ;;
esac

chmod 700 "$RUN_DIR"
rm -f "$RUN_DIR"/{hub,chat-backend,node}.{log,url} "$RUN_DIR/register.out"

step "Starting the chat backend and the hub on loopback"
"$HUB_BIN" chat-backend --listen "127.0.0.1:$BACKEND_PORT" --model "$MODEL" \
  >"$RUN_DIR/chat-backend.url" 2>"$RUN_DIR/chat-backend.log" </dev/null &
backend_pid=$!
BACKEND_URL="$(first_line "$RUN_DIR/chat-backend.url" "$backend_pid" 30)" ||
  not_started "chat backend" "$RUN_DIR/chat-backend.log" "$BACKEND_PORT" TALVORO_DEMO_BACKEND_PORT
echo "  chat backend  $BACKEND_URL/v1 (model $MODEL)"

# A fresh password for every run, in a file only root can read; it never
# appears on a command line or in the output, and goes once the hub has read
# it.
(umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$RUN_DIR/hub-password")
"$HUB_BIN" serve --listen "127.0.0.1:$HUB_PORT" --email "$EMAIL" \
  --password-file "$RUN_DIR/hub-password" \
  >"$RUN_DIR/hub.url" 2>"$RUN_DIR/hub.log" </dev/null &
hub_pid=$!
HUB="$(first_line "$RUN_DIR/hub.url" "$hub_pid" 30)" ||
  not_started "hub" "$RUN_DIR/hub.log" "$HUB_PORT" TALVORO_DEMO_HUB_PORT
echo "  hub           $HUB (admin interface $HUB/admin)"
echo "  console       $HUB/ (open it in a browser on this machine)"

step "Registering a node with realtime serving"
if ! NODE_EMAIL="$EMAIL" NODE_PASSWORD="$(cat "$RUN_DIR/hub-password")" \
  "$NODE_BIN" register --api "$HUB" --name demo-node --config "$RUN_DIR/talvoro-node.yaml" \
  --realtime --realtime-provider openai_compatible --realtime-base-url "$BACKEND_URL/v1" \
  >"$RUN_DIR/register.out" 2>&1 </dev/null; then
  sed 's/^/  /' "$RUN_DIR/register.out"
  die "registering the node failed (see above)"
fi
rm -f "$RUN_DIR/hub-password"
sed 's/^/  /' "$RUN_DIR/register.out"
NODE="$(sed -n 's/^registered node \([^ ]*\) .*/\1/p' "$RUN_DIR/register.out")"
[ -n "$NODE" ] || die "register printed no node id"

step "Starting the node (its log lines are marked 'node |')"
# In the demo's directory, so that job directories go to ./talvoro-work.
(cd "$RUN_DIR" && exec "$NODE_BIN" start --config talvoro-node.yaml) \
  2>"$RUN_DIR/node.log" >/dev/null </dev/null &
node_pid=$!
node_started=1

for ((i = 0; i < 900; i++)); do
  if curl -sf --max-time 5 "$HUB/admin/nodes" 2>/dev/null | grep -qF "\"nodeId\":\"$NODE\""; then
    break
  fi
  kill -0 "$node_pid" 2>/dev/null || die "the node ended (its log: $RUN_DIR/node.log)"
  sleep 0.1
done
[ "$i" -lt 900 ] || die "the node did not connect to the hub within 90 seconds (its log: $RUN_DIR/node.log)"
# Until the demo's own work is done, the node's new log lines are shown at
# set points, so that they never land inside a streamed answer; after that
# they follow as they come.
node_lines_shown=0
show_node_log() {
  local total
  total="$(wc -l <"$RUN_DIR/node.log")"
  if [ "$total" -gt "$node_lines_shown" ]; then
    sed -n "$((node_lines_shown + 1)),${total}p" "$RUN_DIR/node.log" | sed 's/^/  node | /'
    node_lines_shown="$total"
  fi
}
show_node_log

if [ "$grid" = 1 ]; then
  step "Pushing an echo job (it runs in a container through Podman)"
  outcome="" job_id=""
  while IFS= read -r line; do
    show_event "$line"
    [ -n "$job_id" ] || job_id="$(sed -n 's/^{"event":"sent","message":{"job":{"id":"\([^"]*\)".*/\1/p' <<<"$line")"
    case "$line" in
      *'"type":"job.completed"},"nodeId"'*) outcome=completed ;;
      *'"type":"job.failed"},"nodeId"'*) outcome=failed ;;
    esac
  done < <(curl -sS -N --max-time 600 -H "$JSON" \
    -d '{"type":"echo.v1","inputJson":{"text":"hello from the talvoro demo"}}' \
    "$HUB/admin/nodes/$NODE/jobs" || true)
  # The node logs a completed job just after reporting it.
  if [ "$outcome" = completed ]; then
    for ((i = 0; i < 100; i++)); do
      grep -qF "job $job_id completed" "$RUN_DIR/node.log" && break
      sleep 0.1
    done
  fi
  show_node_log
  case "$outcome" in
    completed) echo "  job completed: its result is outputJson above" ;;
    failed) echo "  the job failed: its errorMessage is above" ;;
    *) echo "  the job's stream ended without a result (node log: $RUN_DIR/node.log)" ;;
  esac
fi

step "Pushing a chat request (the answer's tokens as they stream)"
printf '  '
curl -sS -N --max-time 120 -H "$JSON" \
  -d "{\"model\":\"$MODEL\",\"messages\":[{\"role\":\"user\",\"content\":\"Hello, node!\"}]}" \
  "$HUB/admin/nodes/$NODE/chats?format=text" || true
show_node_log
tail -n "+$((node_lines_shown + 1))" -f --pid="$node_pid" "$RUN_DIR/node.log" | sed -u 's/^/  node | /' &
follow_pid=$!

cat <<EOF

Console: $HUB/  (open it in a browser on this machine: the nodes, jobs, chat and events, live)
==> Running: node $NODE, hub $HUB, chat backend $BACKEND_URL/v1
Push more work from another terminal, or from the console:
  curl -sN -H '$JSON' -d '{"type":"echo.v1","inputJson":{"text":"again"}}' $HUB/admin/nodes/$NODE/jobs
  curl -sN -H '$JSON' -d '{"model":"$MODEL","messages":[{"role":"user","content":"hi"}]}' '$HUB/admin/nodes/$NODE/chats?format=text'
Watch: curl -s $HUB/admin/nodes   or   curl -sN $HUB/admin/events
Press Ctrl-C to stop node, hub and chat backend.
EOF

# Until Ctrl-C, or until one of the three ends by itself.
set +e
wait -n "$node_pid" "$hub_pid" "$backend_pid"
set -e
kill -0 "$node_pid" 2>/dev/null || die "the node ended by itself (its log: $RUN_DIR/node.log)"
kill -0 "$hub_pid" 2>/dev/null || die "the hub ended by itself (its log: $RUN_DIR/hub.log)"
kill -0 "$backend_pid" 2>/dev/null ||
  die "the chat backend ended by itself (its log: $RUN_DIR/chat-backend.log)"
die "a process of the demo ended by itself (logs in $RUN_DIR)"
