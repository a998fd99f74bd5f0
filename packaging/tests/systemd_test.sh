#!/usr/bin/env bash
# systemd_test.sh BUILD_DIR CPACK DEVHUB FAKE_DOCKER: the Debian package
# under a real systemd.
#
# A minimal Debian 12 with systemd (debootstrap) boots with systemd as PID 1
# in a Podman container: --systemd=always, the host's network (the service
# reaches a hub on the host's loopback), CAP_SYS_ADMIN (without it systemd
# cannot set up the unit's sandbox and runs the service without it). The .deb
# that cpack builds is installed with `apt-get install ./...deb`, the node
# registers as the service user against a talvoro-devhub on loopback
# (DEVHUB), and the unit is enabled. Checked: active and connected;
# `systemctl restart`; SIGKILL -> restarted and connected again; the sandbox
# really applied; `systemctl stop` -> inactive with Result success while the
# container engine (docker.io, installed) is down. Then, with the tests' fake
# engine client (FAKE_DOCKER, behind a small wrapper) as the service's
# `docker` and a short watchdog (drop-ins): Type=notify readiness (the unit
# is `active` while the start-up sweep still runs, and with the hub down); a
# node whose process is stopped (SIGSTOP) is killed by the watchdog and
# restarted; a stop while a job runs lets it complete (a job pushed
# meanwhile is refused), closes with 1001 and ends with Result success; a
# stop whose grace runs out fails the job and still succeeds. `apt-get
# purge` leaves nothing.
#
# The image (Debian 12 with systemd, docker.io and the package's
# dependencies, so that a run needs no network) is built once and kept in a
# Podman store of its own under $TALVORO_SYSTEMD_TEST_CACHE (default
# /var/cache/talvoro-systemd-test); a new one is made when the package's
# dependencies or the recipe below change.
#
# Opt-in (TALVORO_SYSTEMD_TEST=1, set by scripts/test.sh's release run), as
# root; skipped (77) otherwise.
set -euo pipefail
build=$1
cpack=$2
devhub=$3
fake_docker=$4

if [ "${TALVORO_SYSTEMD_TEST:-}" != 1 ]; then
    echo "SKIP: boots a Debian system in a container; set TALVORO_SYSTEMD_TEST=1 (scripts/test.sh does)"
    exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root"
    exit 77
fi
for p in podman debootstrap; do
    command -v "$p" >/dev/null || { echo "FAIL: $p is not installed (scripts/install-deps.sh --matrix)"; exit 1; }
done

fail() { echo "FAIL: $*" >&2; exit 1; }
say() { printf '%s systemd test: %s\n' "$(date +%T)" "$*"; }
# shellcheck source=../../tests/support/record.sh
. "$(dirname "$0")/../../tests/support/record.sh"
# shellcheck source=hub.sh
. "$(dirname "$0")/hub.sh"

cache=${TALVORO_SYSTEMD_TEST_CACHE:-/var/cache/talvoro-systemd-test}
mkdir -p "$cache"
# One run at a time: the store and the image are shared.
exec 9>"$cache/lock"
flock -w 1200 9 || fail "another run holds $cache/lock"

# The store of its own, and the engine set-up the other tests use (runc,
# cgroupfs, file events, no default ulimits) from scripts/podman.
export CONTAINERS_CONF="$(cd "$(dirname "$0")/../../scripts/podman" && pwd)/containers.conf"
pm() { podman --root "$cache/store" --runroot "$cache/run" "$@"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/talvoro-systemd-test.XXXXXX")
chmod 755 "$tmp"
ctr=talvoro-systemd-test-$$
hub_pid=
events_pid=
cleanup() {
    local f p
    for f in hub.out hub.err register.err journal.txt events.ndjson; do
        if [ -e "$tmp/$f" ]; then record_output "$f" "$tmp/$f"; fi
    done
    for p in $events_pid $hub_pid; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    pm rm --force --time 0 "$ctr" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT
# Containers of runs that were killed.
for old in $(pm ps --all --format '{{.Names}}' 2>/dev/null | grep '^talvoro-systemd-test-' || true); do
    kill -0 "${old##*-}" 2>/dev/null || pm rm --force --time 0 "$old" >/dev/null 2>&1 || true
done

# --- the package ---------------------------------------------------------------
start=$(date +%s)
(cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$(echo "$tmp"/out/talvoro-node_*.deb)
[ -f "$deb" ] || fail "cpack made no .deb: $(ls "$tmp/out")"

# --- the image -------------------------------------------------------------------
# What the package needs, first of each set of alternatives, without versions.
needs() {
    dpkg-deb -f "$deb" "$1" | sed -e 's/ *([^)]*)//g' -e 's/ *|[^,]*//g' -e 's/, */\n/g' | sed '/^$/d'
}
recipe="bookworm minbase systemd systemd-sysv dbus ca-certificates man-db v1"
# shellcheck disable=SC2046 # one package name per line
packages=$(printf '%s\n' systemd systemd-sysv dbus ca-certificates man-db $(needs Depends) $(needs Recommends) |
    sort -u | paste -sd, -)
key=$(printf '%s|%s' "$recipe" "$packages" | sha256sum | cut -c1-16)
image=localhost/talvoro-systemd-test:$key
if pm image exists "$image"; then
    say "image $image (cached)"
else
    say "building image $image: debootstrap with $packages"
    # Older images of this test go: one is enough.
    for old in $(pm images --noheading --format '{{.Repository}}:{{.Tag}}' \
                     --filter reference=localhost/talvoro-systemd-test 2>/dev/null); do
        pm rmi --force "$old" >/dev/null 2>&1 || true
    done
    root=$cache/rootfs.$$
    rm -rf "$cache"/rootfs.*
    debootstrap --variant=minbase --include="$packages" bookworm "$root" \
        http://deb.debian.org/debian >"$tmp/debootstrap.log" 2>&1 ||
        { tail -n 30 "$tmp/debootstrap.log"; rm -rf "$root"; fail "debootstrap failed"; }
    # The engine is installed but down: its units masked, as on a machine
    # where the daemon is not running.
    for u in docker.service docker.socket containerd.service; do
        ln -sf /dev/null "$root/etc/systemd/system/$u"
    done
    # Only what a headless system needs at boot.
    for u in systemd-networkd.service systemd-resolved.service getty@tty1.service; do
        rm -f "$root/etc/systemd/system/"*.wants/"$u"
    done
    : >"$root/etc/machine-id"
    apt-get -o RootDir="$root" clean 2>/dev/null || rm -rf "$root/var/cache/apt/archives/"*.deb
    tar -C "$root" -cf - . | pm import --change 'CMD ["/sbin/init"]' - "$image" >/dev/null ||
        { rm -rf "$root"; fail "podman import failed"; }
    rm -rf "$root"
fi
say "image ready after $(($(date +%s) - start)) s"

# --- boot ----------------------------------------------------------------------------
cp "$deb" "$tmp/talvoro-node.deb"
# Podman sets both file and process limits once one is given; both stay
# below the host's hard limits, which runc may not raise.
nofile=$(ulimit -Hn); [ "$nofile" = unlimited ] || [ "$nofile" -gt 4096 ] && nofile=4096
nproc=$(ulimit -Hu); [ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096
pm run -d --name "$ctr" --systemd=always --network host --cap-add SYS_ADMIN \
    --ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc" \
    -v "$tmp:/mnt/test:ro" "$image" >/dev/null || fail "the container did not start"
inside() { pm exec "$ctr" "$@"; }
# Until systemd's bus is up the question fails; then it waits for the boot.
for _ in $(seq 300); do
    booted=$(inside timeout 60 systemctl is-system-running --wait 2>&1) || true
    case "$booted" in
        running | degraded | maintenance | stopping | offline) break ;;
    esac
    sleep 0.2
done
[ "$booted" = running ] || {
    inside systemctl --failed --no-pager || true
    fail "systemd in the container: '$booted', want running"
}
say "booted after $(($(date +%s) - start)) s"

# --- install and register, as the README says ------------------------------------
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /mnt/test/talvoro-node.deb >"$tmp/apt.log" 2>&1 ||
    { cat "$tmp/apt.log"; fail "apt-get install ./talvoro-node.deb failed"; }
inside man -w talvoro-node >/dev/null 2>&1 || fail "man talvoro-node finds no manual page"

# With a state file: the hub goes down and comes back on the same address
# below, and the node's registration must survive that.
start_hub "$devhub" owner@systemd-test.invalid --state "$tmp/hub.state"
# The node reaches the hub by name: look-ups must work inside the unit's
# address families.
api_name=${api/127.0.0.1/localhost}
config=/etc/talvoro-node/talvoro-node.yaml
registered=$(inside env NODE_EMAIL="$owner_email" NODE_PASSWORD="$owner_password" \
                 runuser -u talvoro-node -- talvoro-node register --api "$api_name" \
                 --name systemd-test --config "$config" 2>"$tmp/register.err") ||
    { cat "$tmp/register.err"; fail "register as talvoro-node failed"; }
node_id=${registered#registered node }
node_id=${node_id%% *}
[ -n "$node_id" ] || fail "register printed: $registered"
record_secret "node key" "$(inside sed -n 's/^ *nodeKey: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$config")"

# --- checks ------------------------------------------------------------------------------
prop() { inside systemctl show talvoro-node -P "$1"; }
onlines() { inside journalctl -u talvoro-node -o cat --no-pager | grep -c 'hello.ok — online' || true; }
hub_lists_node() { curl -fsS "$api/admin/nodes" | grep -qF "\"$node_id\""; }
# until SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds.
until_ok() {
    local limit=$1 what=$2 i
    shift 2
    for ((i = 0; i < limit * 5; i++)); do
        "$@" && return 0
        sleep 0.2
    done
    inside journalctl -u talvoro-node --no-pager -n 40 || true
    fail "$what (not within $limit s)"
}
pid_changed() {  # OLD: a main process again, another one
    local now
    now=$(prop MainPID)
    [ "$now" != 0 ] && [ "$now" != "$1" ]
}
connected_after() {  # N: more than N "online" lines and the hub lists the node
    [ "$(onlines)" -gt "$1" ] && [ "$(prop ActiveState)" = active ] && hub_lists_node
}

inside systemctl enable --now talvoro-node >/dev/null 2>&1 || fail "systemctl enable --now failed"
until_ok 30 "active and connected after enable" connected_after 0
say "active and connected"

# Readiness from the node's main process, a watchdog, SIGTERM to the node
# alone.
for want in Type=notify NotifyAccess=main WatchdogUSec=1min\ 30s KillMode=mixed TimeoutStopUSec=2min; do
    got=$(prop "${want%%=*}")
    [ "$got" = "${want#*=}" ] || fail "${want%%=*} is '$got', want '${want#*=}'"
done

# The sandbox is applied, not dropped.
pid=$(prop MainPID)
status=$(inside cat "/proc/$pid/status")
uid=$(inside id -u talvoro-node)
grep -qE "^Uid:\s+$uid\s" <<<"$status" || fail "the node does not run as talvoro-node"
grep -qE '^CapEff:\s+0+$' <<<"$status" || fail "the node has capabilities: $(grep CapEff <<<"$status")"
grep -qE '^Seccomp:\s+2$' <<<"$status" || fail "no system call filter on the node"
grep -qE '^NoNewPrivs:\s+1$' <<<"$status" || fail "the node may gain privileges"
inside nsenter -t "$pid" -m sh -c 'touch /usr/probe 2>/dev/null' && fail "/usr is writable for the node"
groups=$(grep '^Groups:' <<<"$status")
grep -qw "$(inside getent group docker | cut -d: -f3)" <<<"$groups" || fail "the node lacks the docker group: $groups"
exposure=$(inside systemd-analyze security talvoro-node --no-pager 2>/dev/null | sed -n 's/.*Overall exposure level for talvoro-node.service: \([0-9.]*\).*/\1/p')
say "systemd-analyze security: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure $exposure, want 2.0 or lower"

n=$(onlines)
inside systemctl restart talvoro-node || fail "systemctl restart failed"
until_ok 30 "connected after restart" connected_after "$n"
say "restarted and connected"

n=$(onlines)
pid=$(prop MainPID)
inside sh -c "kill -KILL $pid"
until_ok 30 "restarted after SIGKILL" pid_changed "$pid"
until_ok 30 "connected after SIGKILL" connected_after "$n"
[ "$(prop NRestarts)" -ge 1 ] || fail "NRestarts is $(prop NRestarts) after SIGKILL"
say "restarted after SIGKILL and connected"

# The engine is installed and down: the stop step says so and succeeds.
inside sh -c 'command -v docker' >/dev/null || fail "docker.io is not installed in the image"
inside systemctl stop talvoro-node || fail "systemctl stop failed"
state=$(prop ActiveState)/$(prop Result)
[ "$state" = inactive/success ] || fail "after stop: $state, want inactive/success"
inside journalctl -u talvoro-node -o cat --no-pager >"$tmp/journal.txt"
# The engine's own words: the `docker` client ran inside the sandbox (system
# call filter, no W+X memory, /proc subset) up to its connection attempt.
grep -qF 'stop-jobs: the container engine cannot be reached (Cannot connect to the Docker daemon' \
    "$tmp/journal.txt" || fail "the stop step did not say that the engine is down"
# Nor did it fail any of the restarts before.
if inside journalctl -u talvoro-node --no-pager | grep -F 'status=1/FAILURE'; then
    fail "a stop step failed"
fi
system=$(inside systemctl is-system-running 2>&1) || true
[ "$system" = running ] || fail "the system is '$system' after the stop"
say "stopped: inactive, success"

# --- readiness, watchdog and stops with work, with a fake engine ------------------
# The service's `docker`: the tests' fake engine client, whose `run` plays an
# echo worker on the job directory (steered by the job's input: sleepSeconds),
# behind a wrapper whose `ps` (the first engine command of the start-up
# sweep) waits while the file slow-sweep exists in the test directory.
mkdir "$tmp/bin"
cp "$fake_docker" "$tmp/fake-docker"
cat >"$tmp/bin/docker" <<'SH'
#!/bin/sh
if [ "$1" = ps ]; then
    while [ -e /mnt/test/slow-sweep ]; do sleep 0.1; done
fi
exec /mnt/test/fake-docker "$@"
SH
chmod 755 "$tmp/fake-docker" "$tmp/bin/docker"
dropins=/etc/systemd/system/talvoro-node.service.d
dropin() {  # NAME: standard input as the unit's drop-in NAME.conf
    cat >"$tmp/$1.conf"
    inside install -D -m 644 "/mnt/test/$1.conf" "$dropins/$1.conf"
}
dropin test <<'INI'
[Service]
Environment=PATH=/mnt/test/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
WatchdogSec=6s
INI
inside systemctl daemon-reload

# Readiness waits neither for the sweep nor for the server: the hub is down,
# the sweep held; `systemctl start` returns and the unit is `active` while
# the sweep still waits, and stays so once it is let go although the node
# cannot connect.
kill "$hub_pid"
wait "$hub_pid" 2>/dev/null || true
hub_pid=
touch "$tmp/slow-sweep"
inside systemctl start talvoro-node || fail "systemctl start failed with the sweep held"
sweep_waits() {  # the wrapper runs (the pattern does not match itself)
    inside sh -c 'grep -qs "/mnt/test/bin/docke[r]" /proc/[0-9]*/cmdline'
}
until_ok 20 "the sweep runs" sweep_waits
[ "$(prop ActiveState)" = active ] || fail "$(prop ActiveState) while the sweep runs"
rm "$tmp/slow-sweep"
refused() { inside journalctl -u talvoro-node -o cat --no-pager -n 20 | grep -q 'agent stopped: .*reconnecting in 5s'; }
until_ok 10 "the node says it cannot connect" refused
[ "$(prop ActiveState)" = active ] || fail "$(prop ActiveState) while the hub is down"
say "ready before the sweep, active with the hub down"

n=$(onlines)
DEVHUB_EMAIL=$owner_email DEVHUB_PASSWORD=$owner_password \
    "$devhub" serve --listen "${api#http://}" --state "$tmp/hub.state" >>"$tmp/hub.out" 2>>"$tmp/hub.err" &
hub_pid=$!
until_ok 30 "connected once the hub is back" connected_after "$n"
curl -sN "$api/admin/events?node=$node_id" >"$tmp/events.ndjson" &
events_pid=$!
say "connected once the hub is back"

# A node whose process is stopped sends no watchdog pings: systemd ends it
# (SIGABRT) and Restart=always brings it back.
n=$(onlines)
pid=$(prop MainPID)
restarts=$(prop NRestarts)
inside sh -c "kill -STOP $pid"
watchdog_fired() { inside journalctl -u talvoro-node -o cat --no-pager | grep -q 'Watchdog timeout'; }
until_ok 20 "the watchdog's time-out" watchdog_fired
until_ok 30 "restarted after the watchdog" pid_changed "$pid"
until_ok 30 "connected after the watchdog" connected_after "$n"
[ "$(prop NRestarts)" -gt "$restarts" ] || fail "NRestarts is $(prop NRestarts) after the watchdog"
inside journalctl -u talvoro-node -o cat --no-pager | grep -qF "Failed with result 'watchdog'" ||
    fail "the unit did not fail on the watchdog"
say "killed by the watchdog, restarted and connected"

J='Content-Type: application/json'
push_job() {  # ID SECONDS FILE: pushes an echo job that takes SECONDS
    curl -sN --max-time 60 -H "$J" \
        -d "{\"id\":\"$1\",\"type\":\"echo.v1\",\"inputJson\":{\"sleepSeconds\":$2}}" \
        "$api/admin/nodes/$node_id/jobs" >"$3"
}
has() { grep -qF -- "$2" "$1"; }
journal_has() { inside journalctl -u talvoro-node -o cat --no-pager -n 200 | grep -qF -- "$1"; }

# A stop while a job runs: the job completes within the grace, a job pushed
# meanwhile is refused, then the channel closes with 1001 and the unit
# ends cleanly.
push_job job-running 8 "$tmp/job.ndjson" &
job_pid=$!
until_ok 20 "the job started" has "$tmp/job.ndjson" '"job.started"'
inside systemctl stop --no-block talvoro-node
stopping() {
    [ "$(prop ActiveState)" = deactivating ] &&
        [ "$(prop StatusText)" = "Stopping: waiting up to 30s for running work" ]
}
until_ok 10 "deactivating with the node's status" stopping
push_job job-late 1 "$tmp/late.ndjson" || fail "the job pushed while stopping was not answered"
has "$tmp/late.ndjson" '"errorMessage":"node is stopping"' ||
    fail "the job pushed while stopping: $(cat "$tmp/late.ndjson")"
inactive() { [ "$(prop ActiveState)" = inactive ]; }
until_ok 30 "inactive after the stop with a job" inactive
wait "$job_pid" || fail "the running job's stream broke"
has "$tmp/job.ndjson" '"job.completed"' || fail "the running job did not complete: $(cat "$tmp/job.ndjson")"
[ "$(prop Result)" = success ] || fail "Result $(prop Result) after the stop with a job"
journal_has "stopping on SIGTERM: taking no new work, waiting up to 30s for 1 job and 0 chats" ||
    fail "no stopping line in the journal"
journal_has "stopped" || fail "no stopped line in the journal"
until_ok 10 "the hub saw the 1001 close" has "$tmp/events.ndjson" 'closed by the node (code 1001)'
say "stopped with a running job: completed, 1001, success"

# A stop whose grace runs out: the job is ended and reported failed, and the
# stop still succeeds.
dropin grace <<'INI'
[Service]
ExecStart=
ExecStart=/usr/bin/talvoro-node start --config /etc/talvoro-node/talvoro-node.yaml --stop-timeout 1s
INI
inside systemctl daemon-reload
n=$(onlines)
inside systemctl start talvoro-node || fail "systemctl start with --stop-timeout 1s failed"
until_ok 30 "connected with --stop-timeout 1s" connected_after "$n"
push_job job-cut 60 "$tmp/cut.ndjson" &
job_pid=$!
until_ok 20 "the long job started" has "$tmp/cut.ndjson" '"job.started"'
inside systemctl stop talvoro-node || fail "systemctl stop with a job past the grace failed"
wait "$job_pid" || fail "the cut job's stream broke"
has "$tmp/cut.ndjson" '"errorMessage":"node stopped before the job finished"' ||
    fail "the job cut by the stop: $(cat "$tmp/cut.ndjson")"
state=$(prop ActiveState)/$(prop Result)
[ "$state" = inactive/success ] || fail "after a stop past the grace: $state, want inactive/success"
journal_has "stop timeout reached: ending running work" || fail "no line for the grace running out"
closes() { [ "$(grep -cF 'closed by the node (code 1001)' "$tmp/events.ndjson")" -ge 2 ]; }
until_ok 10 "the hub saw the second 1001 close" closes
say "stopped past the grace: job failed, success"

inside rm -rf "$dropins"
inside systemctl daemon-reload
inside journalctl -u talvoro-node -o cat --no-pager >"$tmp/journal.txt"

# --- purge ------------------------------------------------------------------------------
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q talvoro-node >"$tmp/apt.log" 2>&1 ||
    { cat "$tmp/apt.log"; fail "apt-get purge failed"; }
# Every file of the system but the package manager's records and logs.
left=$(inside find / -xdev \( -path /proc -o -path /sys -o -path /var/lib/dpkg -o -path /var/log \) -prune \
           -o -iname '*talvoro*' -print)
[ -z "$left" ] || fail "left after purge: $left"
inside getent passwd talvoro-node >/dev/null && fail "the service user is left after purge"
inside getent group talvoro-node >/dev/null && fail "the service group is left after purge"
[ "$(inside systemctl show talvoro-node -P LoadState)" = not-found ] || fail "the unit is still known after purge"
say "purged; done after $(($(date +%s) - start)) s"
echo "real systemd: install, register, enable, restart, SIGKILL, stop with the engine down," \
    "readiness, watchdog, stops with a job, purge: ok"
