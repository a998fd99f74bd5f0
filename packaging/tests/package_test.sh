#!/usr/bin/env bash
# package_test.sh SOURCE_DIR CPACK DEVHUB: the Debian package on this machine.
#
# The .deb is built by the commands of README.md's "Running as a service"
# section, read from the README and run as they stand in a copy of the
# source tree that has no build directory yet (what a fresh clone has), with
# CPACK's directory first on PATH; so the README's commands cannot stop
# working unseen. It is installed with dpkg -i
# (apt-get install -f for its dependencies), the service user and the
# directories are checked, the installed program registers as the service
# user against a hub on loopback (DEVHUB: the talvoro-devhub program of the
# build) the way the README tells operators to, so that the configuration
# file is that user's with mode 0600, and then prints `status` for it; the
# unit passes `systemd-analyze verify`, the package installs over itself as an
# upgrade does, `dpkg -r` removes the program and keeps the node's
# configuration, and `dpkg --purge` leaves nothing behind.
#
# It installs a system package, so it runs only when asked
# (TALVORO_PACKAGE_TEST=1, as scripts/test.sh does), as root, and never on a
# machine that has talvoro-node installed or left over from a real install:
# it is skipped there (77). Leftovers of an earlier run of this test that
# was killed are recognised by a marker file and purged first.
set -euo pipefail
src=$1
cpack=$2
devhub=$3

if [ "${TALVORO_PACKAGE_TEST:-}" != 1 ]; then
    echo "SKIP: installs a system package; set TALVORO_PACKAGE_TEST=1 (scripts/test.sh does)"
    exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root"
    exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../../tests/support/record.sh
. "$(dirname "$0")/../../tests/support/record.sh"
# shellcheck source=hub.sh
. "$(dirname "$0")/hub.sh"
# shellcheck source=deb_checks.sh
. "$(dirname "$0")/deb_checks.sh"

pkg=talvoro-node
svc_user=talvoro-node
config_dir=/etc/talvoro-node
state_dir=/var/lib/talvoro-node
config=$config_dir/talvoro-node.yaml
unit=/usr/lib/systemd/system/talvoro-node.service
marker=/var/lib/talvoro-node-package-test.marker

# One run at a time on this machine (several build trees may run tests).
exec 9>/var/tmp/talvoro-node-package-test.lock
flock -w 900 9 || fail "another package test holds the lock"

pkg_state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || echo not-installed; }
traces() {
    [ "$(pkg_state)" != not-installed ] || [ -e "$config_dir" ] || [ -e "$state_dir" ] ||
        getent passwd "$svc_user" >/dev/null
}

# dpkg takes no wait option: run again while another dpkg holds its lock.
dpkg_run() {
    local out status
    for _ in $(seq 150); do
        status=0
        out=$("$@" 2>&1) || status=$?
        if [ "$status" -ne 0 ] && grep -q 'lock' <<<"$out" && grep -q 'locked' <<<"$out"; then
            sleep 2
            continue
        fi
        printf '%s\n' "$out"
        return "$status"
    done
    fail "dpkg stayed locked: $out"
}

purge() {
    dpkg_run dpkg --purge "$pkg" >/dev/null || true
    # The postrm of a package that never finished installing may not run.
    rm -rf "$config_dir" "$state_dir"
    if getent passwd "$svc_user" >/dev/null; then userdel "$svc_user" || true; fi
    if getent group "$svc_user" >/dev/null; then groupdel "$svc_user" || true; fi
}

if traces; then
    [ -f "$marker" ] || {
        echo "SKIP: talvoro-node is installed here, or left over from an install; not touching it"
        exit 77
    }
    echo "purging what a killed earlier run of this test left"
    purge
    if grep -qx docker-group-created "$marker" && getent group docker >/dev/null; then
        groupdel docker || true
    fi
    rm -f "$marker"
fi

[ -x "$devhub" ] || fail "no hub program at $devhub (build the talvoro-devhub target)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/talvoro-package-test.XXXXXX")
: >"$marker"
getent group docker >/dev/null || echo docker-group-created >>"$marker"
hub_pid=
cleanup() {
    local f
    for f in hub.out hub.err register.out register.err; do
        if [ -e "$tmp/$f" ]; then record_output "$f" "$tmp/$f"; fi
    done
    if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
    purge
    # The docker group stays on a purge (an engine may use it); it is removed
    # only if this test made the package create it and nobody joined it.
    if grep -qx docker-group-created "$marker" && getent group docker >/dev/null &&
        [ -z "$(getent group docker | cut -d: -f4)" ]; then
        groupdel docker || true
    fi
    rm -f "$marker"
    rm -rf "$tmp"
}
trap cleanup EXIT

# --- build, as the README says ------------------------------------------------
# The first sh block after "Build the package".
commands=$(awk '/^Build the package/ { found = 1 }
                found && /^```sh$/ { inside = 1; next }
                inside && /^```$/ { exit }
                inside' "$src/README.md")
[ -n "$commands" ] || fail "README.md has no package build commands after \"Build the package\""
# The tree as a clone has it: the files git knows (committed or not, less
# the ignored ones), else everything but the build directory.
mkdir "$tmp/src"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
        tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$tmp/src" -xf -
else
    tar -C "$src" --exclude=./build -cf - . | tar -C "$tmp/src" -xf -
fi
[ ! -e "$tmp/src/build" ] || fail "the copied tree has a build directory"
(cd "$tmp/src" && PATH="$(dirname "$cpack"):$PATH" bash -euo pipefail -c "$commands") \
    >"$tmp/build.log" 2>&1 || { tail -n 40 "$tmp/build.log"; fail "the README's commands failed in a fresh tree"; }
deb=$tmp/src/build/release/${pkg}_0.1.0_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; the README's commands made: $(ls "$tmp/src/build/release")"

check_deb "$deb" "$(dpkg --print-architecture)"

# --- install ---------------------------------------------------------------
if ! dpkg_run dpkg -i "$deb" >"$tmp/dpkg.log"; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -f -y -q \
        --no-install-recommends >>"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "apt-get install -f failed"; }
fi
[ "$(pkg_state)" = installed ] || { cat "$tmp/dpkg.log"; fail "package state $(pkg_state) after install"; }

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$svc_user") || fail "no user $svc_user"
[ "$uid" -lt 1000 ] || fail "$svc_user is not a system user (uid $uid)"
if [ "$home" != "$state_dir" ] || [ "$shell" != /usr/sbin/nologin ]; then
    fail "$svc_user: home $home, shell $shell"
fi
getent group docker >/dev/null || fail "no docker group for the unit's SupplementaryGroups"
for dir in "$config_dir" "$state_dir"; do
    [ "$(stat -c '%U:%G %a' "$dir")" = "$svc_user:$svc_user 750" ] || fail "$dir: $(stat -c '%U:%G %a' "$dir")"
done

if ! report=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$report" ]; then
    fail "systemd-analyze verify $unit: $report"
fi

# --- register, as an operator does -------------------------------------------
# The hub stands in for the API server, on loopback with a free port; it
# prints its address first on standard output. The account's password is made
# up for this run and reaches the programs only through their environment.
start_hub "$devhub" owner@package-test.invalid

# As the README shows: the service user runs register with the owner's
# credentials in its environment (runuser keeps the environment as sudo
# --preserve-env does), from a directory that user may not write to. The
# proxy variables of the machine stay out of it.
registered=$(cd / && env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy \
                 NODE_EMAIL="$owner_email" NODE_PASSWORD="$owner_password" \
                 runuser -u "$svc_user" -- talvoro-node register --api "$api" \
                 --name package-test --config "$config" 2>"$tmp/register.err") ||
    { cat "$tmp/register.err"; fail "register as $svc_user failed"; }
node_id=${registered#registered node }
node_id=${node_id%% *}
if [ -z "$node_id" ] || [ "$registered" != "registered node $node_id — config written to $config" ]; then
    fail "register printed: $registered"
fi
[ "$(stat -c '%U:%G %a' "$config")" = "$svc_user:$svc_user 600" ] ||
    fail "$config after register: $(stat -c '%U:%G %a' "$config")"
node_key=$(sed -n 's/^ *nodeKey: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$config")
[ -n "$node_key" ] || fail "no nodeKey in $config"
record_secret "node key" "$node_key"
printf '%s\n' "$registered" >"$tmp/register.out"
if grep -qF "$owner_password" "$config" "$tmp/register.err" ||
    grep -qF "$node_key" - "$tmp/register.err" <<<"$registered"; then
    fail "register showed a secret or stored the owner's password"
fi
expected="node \"package-test\" id=$node_id api=$api modes=[grid]"
out=$(runuser -u "$svc_user" -- talvoro-node status --config "$config") || fail "status as $svc_user failed"
[ "$out" = "$expected" ] || fail "status printed: $out (want: $expected)"
[ "$(command -v talvoro-node)" = /usr/bin/talvoro-node ] || fail "talvoro-node on PATH is $(command -v talvoro-node)"
if command -v man >/dev/null; then
    man -P cat talvoro-node 2>/dev/null | grep -q 'SIGNALS' || fail "man talvoro-node shows no page"
fi
# The key is the service user's alone.
if runuser -u nobody -- cat "$config" >/dev/null 2>&1; then fail "another user can read $config"; fi

# The operator enables the service; systemctl works offline where systemd
# is not running.
systemctl enable "$pkg.service" >/dev/null 2>&1 || fail "systemctl enable failed"
wants=/etc/systemd/system/multi-user.target.wants/talvoro-node.service
[ -L "$wants" ] || fail "systemctl enable made no $wants"

# --- upgrade (the same version over itself takes the same path) -------------
dpkg_run dpkg -i "$deb" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; fail "installing over the package failed"; }
out=$(runuser -u "$svc_user" -- talvoro-node status --config "$config") || fail "status after upgrade failed"
[ "$out" = "$expected" ] || fail "status after upgrade printed: $out"

# --- remove ----------------------------------------------------------------
dpkg_run dpkg -r "$pkg" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; fail "dpkg -r failed"; }
state=$(pkg_state)
[ "$state" = config-files ] || [ "$state" = not-installed ] || fail "package state $state after dpkg -r"
for f in /usr/bin/talvoro-node /usr/libexec/talvoro-node "$unit" /usr/share/doc/talvoro-node; do
    [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
[ -f "$config" ] || fail "dpkg -r removed the node's configuration"
getent passwd "$svc_user" >/dev/null || fail "dpkg -r removed the service user"

# --- purge -----------------------------------------------------------------
dpkg_run dpkg --purge "$pkg" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; fail "dpkg --purge failed"; }
[ "$(pkg_state)" = not-installed ] || fail "package state $(pkg_state) after purge"
for f in "$config_dir" "$state_dir" "$wants"; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "$f is left after purge"; fi
done
! getent passwd "$svc_user" >/dev/null || fail "the service user is left after purge"
! getent group "$svc_user" >/dev/null || fail "the service group is left after purge"

echo "package build, install, register, status, upgrade, remove and purge: ok"
