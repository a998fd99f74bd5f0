#!/usr/bin/env bash
# The service's Pause, Continue and parameter change under Wine's service
# manager (service_probe --owner, sent by service_control as the Services
# console sends them): each reaches the program as the owner's request, the
# service is pause-pending until the program says the pause took effect,
# then PAUSED (7), and RUNNING (4) again after Continue.
#
#   service_owner_win32_test.sh EMULATOR... PROBE.exe CONTROL.exe
set -euo pipefail
control=${*: -1}
probe=${*: -2:1}
emu=("${@:1:$#-2}")
work=$(mktemp -d)
name=talvoro-probe-owner
cleanup() {
  "${emu[@]}" sc stop "$name" >/dev/null 2>&1 || true
  "${emu[@]}" sc delete "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=service_win32_test_lib.sh
. "$(dirname "$0")/service_win32_test_lib.sh"
fail() { echo "FAIL: $*"; [ -e "$work/owner.rec" ] && { echo "--- record"; cat "$work/owner.rec"; }; exit 1; }
wait_record() {  # LINE: within 60 s
  for _ in $(seq 1 300); do
    grep -qxF "$1" "$work/owner.rec" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
send() { "${emu[@]}" "$control" "$name" "$1" </dev/null | tr -d '\r'; }
mkdir -p "${emu[1]}/prefix/drive_c/ProgramData/talvoro-node"

"${emu[@]}" sc create "$name" binPath= "$(winpath "$probe") --name $name --owner --record $(winpath "$work")\\owner.rec" >/dev/null
"${emu[@]}" sc start "$name" >/dev/null
wait_state "$name" 4 || fail "never RUNNING"

got=$(send pause) || fail "pause not sent: $got"
wait_record "paused: state 7" || fail "the pause never took effect"
[ "$(field "$name" STATE)" = 7 ] || fail "not PAUSED after the pause: $(field "$name" STATE)"
got=$(send continue) || fail "continue not sent: $got"
wait_record "continued: state 4" || fail "never RUNNING again after continue"
got=$(send paramchange) || fail "paramchange not sent: $got"
wait_record "request reload" || fail "the parameter change never arrived"

"${emu[@]}" sc stop "$name" >/dev/null
wait_state "$name" 1 || fail "never STOPPED after sc stop"
want=$'service\nin C:\\ProgramData\\talvoro-node\nevent log: yes\nrunning: state 4\nrequest pause: state 6\npaused: state 7\nrequest continue: state 5\ncontinued: state 4\nrequest reload\nsignal SIGTERM\nstopping: state 3'
[ "$(cat "$work/owner.rec")" = "$want" ] || fail "the service's record"
echo "pause: pending, then PAUSED once the program said so; continue: RUNNING; paramchange: a reload"
