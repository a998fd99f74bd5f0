#!/usr/bin/env bash
# install_test.sh BUILD_DIR: `cmake --install` lays out the program, the stop
# step, the documentation and a systemd unit that names them by their
# installed paths, for a plain prefix and for DESTDIR staging (as packagers
# and cpack use it); the installed program runs; `systemd-analyze verify`
# accepts the unit. Needs no root and changes nothing outside a scratch
# directory.
set -euo pipefail
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/talvoro-install-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# expect_layout ROOT PREFIX: the files under ROOT (DESTDIR + PREFIX) and the
# unit's paths, which name PREFIX without ROOT's staging part.
expect_layout() {
    local root=$1 prefix=$2
    [ -x "$root/bin/talvoro-node" ] || fail "no program in $root/bin"
    [ -x "$root/libexec/talvoro-node/stop-jobs" ] || fail "no stop step in $root/libexec"
    local f
    for f in README.md copyright changelog.gz; do
        [ -f "$root/share/doc/talvoro-node/$f" ] || fail "no $f in $root/share/doc/talvoro-node"
    done
    [ -f "$root/share/man/man1/talvoro-node.1.gz" ] || fail "no manual page in $root/share/man/man1"
    # The page, as man shows it: every section the operator looks for.
    local page
    page=$(gzip -dc "$root/share/man/man1/talvoro-node.1.gz")
    for f in NAME SYNOPSIS COMMANDS FILES ENVIRONMENT 'EXIT STATUS' SIGNALS; do
        grep -qxF ".SH $f" <<<"$page" || fail "the manual page lacks the section $f"
    done
    local unit=$root/lib/systemd/system/talvoro-node.service
    [ -f "$unit" ] || fail "no unit in $root/lib/systemd/system"
    grep -qxF "ExecStart=$prefix/bin/talvoro-node start --config /etc/talvoro-node/talvoro-node.yaml" "$unit" ||
        fail "ExecStart of $unit does not name $prefix/bin/talvoro-node: $(grep ^ExecStart= "$unit")"
    grep -qxF "ExecStopPost=$prefix/libexec/talvoro-node/stop-jobs /var/lib/talvoro-node/talvoro-work" "$unit" ||
        fail "ExecStopPost of $unit does not name the installed stop step: $(grep ^ExecStopPost= "$unit")"
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expect_layout "$prefix" "$prefix"

DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >/dev/null
expect_layout "$tmp/stage/usr" /usr

# The installed program works.
cat >"$tmp/node.yaml" <<'YAML'
node:
    name: install-test
    apiUrl: http://127.0.0.1:9
    nodeId: n-1
    modes:
        - grid
YAML
out=$("$prefix/bin/talvoro-node" status --config "$tmp/node.yaml")
[ "$out" = 'node "install-test" id=n-1 api=http://127.0.0.1:9 modes=[grid]' ] ||
    fail "status printed: $out"

# verify loads the unit as systemd would and checks that its programs exist;
# it exits 0 on mere warnings, so any output fails too.
unit=$prefix/lib/systemd/system/talvoro-node.service
if ! report=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$report" ]; then
    fail "systemd-analyze verify: $report"
fi

echo "install layout, status and unit verification: ok"
