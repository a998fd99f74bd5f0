#!/usr/bin/env bash
# stop_node_test.sh STOP_JOBS NODE DEVHUB PODMAN_DIR: the service's stop step
# after a real node, with the real container engine.
#
# The node is registered at a hub on loopback (DEVHUB: talvoro-devhub serve)
# and started the way the unit starts it: `talvoro-node start` in a state
# directory, with the default working directory talvoro-work below it, and
# `docker` being Podman through the project's shim (PODMAN_DIR: scripts/podman,
# whose echo worker image the echo_worker_image fixture builds). The hub
# pushes a job that hangs (the echo worker's sleepSeconds); once the node has
# reported job.started and the job's container runs, the node and every
# process it started are killed as systemd kills a service's processes when
# it stops. The container must outlive them (that is why the stop step
# exists); the stop step, run on the working directory with the shim first on
# PATH, must then leave the engine with no container mounting anything under
# that directory, and no job directory behind.
#
# Containers are found by their bind mounts under this run's own directory,
# never by the engine's whole list, which other users share. Needs root
# (rootful Podman); skipped (77) without it or where Podman cannot run.
set -euo pipefail
# Absolute, since the node runs in a directory of its own.
stop_jobs=$(realpath "$1")
node=$(realpath "$2")
devhub=$(realpath "$3")
podman_dir=$(realpath "$4")

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for the container engine"
    exit 77
fi
command -v podman >/dev/null || { echo "FAIL: podman is not installed (scripts/install-deps.sh)"; exit 1; }
# shellcheck disable=SC1091 # scripts/podman/env.sh, named by the caller
. "$podman_dir/env.sh"
if ! info=$(podman info 2>&1 >/dev/null); then
    echo "SKIP: podman cannot start here: $info"
    exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../../tests/support/record.sh
. "$(dirname "$0")/../../tests/support/record.sh"
# shellcheck source=hub.sh
. "$(dirname "$0")/hub.sh"

tmp=$(mktemp -d /tmp/talvoro-stop-node-test.XXXXXX)
state=$tmp/state   # the unit's WorkingDirectory
work=$state/talvoro-work
job=stop-node-job
mkdir "$state"
hub_pid=
follow_pid=
node_tree=()
container=

cleanup() {
    local pid f
    for f in hub.out hub.err node.err job.out stop.err; do
        if [ -e "$tmp/$f" ]; then record_output "$f" "$tmp/$f"; fi
    done
    for pid in "${node_tree[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in $follow_pid $hub_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$container" ]; then podman rm --force --time 0 "$container" >/dev/null 2>&1 || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# tree PID: PID and all its descendants, parents first.
tree() {
    local child
    echo "$1"
    for child in $(ps -o pid= --ppid "$1"); do tree "$child"; done
}

# mounted_under DIR: ids of the containers with a bind mount at or under DIR.
# The list is every container's, but only mounts under this run's own
# directory count; a container that vanishes meanwhile is skipped.
mounted_under() {
    local id source
    for id in $(podman ps --all --quiet --no-trunc); do
        while IFS= read -r source; do
            case "$source" in "$1" | "$1"/*) echo "$id"; break ;; esac
        done < <(podman inspect --type container \
                     --format '{{range .Mounts}}{{.Source}}{{"\n"}}{{end}}' "$id" 2>/dev/null)
    done
}

# --- hub and registration --------------------------------------------------
start_hub "$devhub" owner@stop-node-test.invalid

unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
config=$tmp/talvoro-node.yaml
registered=$(NODE_EMAIL="$owner_email" NODE_PASSWORD="$owner_password" \
                 "$node" register --api "$api" --name stop-node-test --config "$config") ||
    fail "register failed"
printf '%s\n' "$registered" >"$tmp/register.out"
record_output "register stdout" "$tmp/register.out"
record_secret "node key" "$(sed -n 's/^ *nodeKey: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$config")"
node_id=${registered#registered node }
node_id=${node_id%% *}
[ -n "$node_id" ] || fail "register printed: $registered"

# --- the node, as the unit runs it -----------------------------------------
# A session of its own, like a service's main process.
(cd "$state" && exec setsid "$node" start --config "$config") >/dev/null 2>"$tmp/node.err" &
node_pid=$!
connected() { curl -sf --max-time 10 "$api/admin/nodes" | grep -qF "\"$node_id\""; }
for _ in $(seq 300); do
    connected && break
    kill -0 "$node_pid" 2>/dev/null || { cat "$tmp/node.err"; fail "the node ended"; }
    sleep 0.2
done
connected || { cat "$tmp/node.err"; fail "the node did not connect to the hub"; }
[ "$(ps -o comm= -p "$node_pid")" = talvoro-node ] || fail "process $node_pid is not the node"

# A job that hangs until it is killed (or for five minutes, should this test
# be killed itself). The hub streams the job's messages as they arrive.
curl -sN -H 'Content-Type: application/json' \
    -d "{\"id\":\"$job\",\"type\":\"echo.v1\",\"inputJson\":{\"sleepSeconds\":300}}" \
    "$api/admin/nodes/$node_id/jobs" >"$tmp/job.out" 2>&1 &
follow_pid=$!
for _ in $(seq 600); do
    grep -q '"job.started"' "$tmp/job.out" && break
    grep -q '"job.failed"' "$tmp/job.out" && break
    sleep 0.2
done
grep -q '"job.started"' "$tmp/job.out" || { cat "$tmp/job.out" "$tmp/node.err"; fail "no job.started"; }

# The job's container, by the source of its bind mount: the job directory.
for _ in $(seq 600); do
    container=$(podman ps --quiet --no-trunc --filter "volume=$work/$job" --filter status=running)
    [ -n "$container" ] && break
    grep -q '"job.failed"' "$tmp/job.out" && { cat "$tmp/job.out"; fail "the job failed"; }
    sleep 0.2
done
[ -n "$container" ] || fail "no running container mounts $work/$job"
[ "$(wc -l <<<"$container")" -eq 1 ] || fail "several containers mount $work/$job: $container"

# --- the service stops ------------------------------------------------------
# systemd signals every process of the service's control group: the node and
# the `docker` clients it started, which run in process groups of their own.
# First SIGTERM, then, for what is left once the stop time-out has passed,
# SIGKILL (the node handles no signal; a `docker run` client passes SIGTERM
# on to the container and waits on).
mapfile -t node_tree < <(tree "$node_pid")
[ "${#node_tree[@]}" -ge 2 ] || fail "the node has no docker client running: ${node_tree[*]}"
kill -TERM "${node_tree[@]}" 2>/dev/null || true
sleep 3
kill -KILL "${node_tree[@]}" 2>/dev/null || true
wait "$node_pid" 2>/dev/null || true
for pid in "${node_tree[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid of the node is still running"
done
node_tree=()
sleep 1
[ "$(podman inspect --format '{{.State.Running}}' "$container" 2>/dev/null)" = true ] ||
    fail "the job's container did not outlive the node; nothing to show for the stop step"
[ -d "$work/$job" ] || fail "the job directory is gone before the stop step"

# --- the stop step ----------------------------------------------------------
status=0
"$stop_jobs" "$work" 2>"$tmp/stop.err" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/stop.err"; fail "stop step exited with status $status"; }

left=$(mounted_under "$work")
[ -z "$left" ] || fail "containers mounting $work left after the stop step: $left"
! podman container exists "$container" || fail "the job's container $container is left"
container=
[ -d "$work" ] || fail "the working directory itself was removed"
[ -z "$(ls -A "$work")" ] || fail "job directories left: $(ls -A "$work")"

echo "node killed, container outlived it, stop step removed it and the job directory: ok"
