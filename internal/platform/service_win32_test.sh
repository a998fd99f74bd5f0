#!/usr/bin/env bash
# The service layer under Wine's service manager (service_probe):
#   - from a console the program is not a service;
#   - started by the manager it is one, reports itself running, takes
#     `sc stop` as SIGTERM, is stop-pending while it stops, and ends STOPPED
#     with exit code 0;
#   - a fatal start (a configuration that cannot be loaded) ends STOPPED
#     with the service's own error code 1 (WIN32_EXIT_CODE 1066).
#
#   service_win32_test.sh EMULATOR... PROBE.exe
set -euo pipefail
probe=${*: -1}
emu=("${@:1:$#-1}")
work=$(mktemp -d)
names=()
cleanup() {
  for n in "${names[@]}"; do
    "${emu[@]}" sc stop "$n" >/dev/null 2>&1 || true
    "${emu[@]}" sc delete "$n" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { "${emu[@]}" winepath -w "$1" | tr -d '\r'; }
fail() { echo "FAIL: $*"; for f in "$work"/*.rec; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
# The value of one field of `sc query NAME` (STATE's number, the exit codes).
field() { "${emu[@]}" sc query "$1" | tr -d '\r' | awk -v k="$2" '$1 == k { print $3 }'; }
wait_state() {  # NAME STATE: within 60 s
  for _ in $(seq 1 300); do
    [ "$(field "$1" STATE)" = "$2" ] && return 0
    sleep 0.2
  done
  "${emu[@]}" sc query "$1"
  return 1
}
probe_w=$(winpath "$probe")

# From a console.
"${emu[@]}" "$probe" --record "$work/console.rec" </dev/null
[ "$(cat "$work/console.rec")" = console ] || fail "from a console"

# Started and stopped by the manager.
names+=(talvoro-probe)
"${emu[@]}" sc create talvoro-probe binPath= "$probe_w --name talvoro-probe --record $(winpath "$work")\\run.rec" >/dev/null
"${emu[@]}" sc start talvoro-probe >/dev/null
wait_state talvoro-probe 4 || fail "never RUNNING"
"${emu[@]}" sc stop talvoro-probe >/dev/null
wait_state talvoro-probe 1 || fail "never STOPPED after sc stop"
[ "$(field talvoro-probe WIN32_EXIT_CODE)" = 0 ] || fail "exit code after the stop: $(field talvoro-probe WIN32_EXIT_CODE)"
want=$'service\nrunning: state 4\nsignal SIGTERM\nstopping: state 3'
[ "$(cat "$work/run.rec")" = "$want" ] || fail "the service's record"

# A start that fails.
names+=(talvoro-probe-fail)
"${emu[@]}" sc create talvoro-probe-fail binPath= "$probe_w --name talvoro-probe-fail --fail --record $(winpath "$work")\\fail.rec" >/dev/null
"${emu[@]}" sc start talvoro-probe-fail >/dev/null || true
wait_state talvoro-probe-fail 1 || fail "the failing start never STOPPED"
[ "$(field talvoro-probe-fail WIN32_EXIT_CODE)" = 1066 ] || fail "WIN32_EXIT_CODE $(field talvoro-probe-fail WIN32_EXIT_CODE), not 1066"
[ "$(field talvoro-probe-fail SERVICE_EXIT_CODE)" = 1 ] || fail "SERVICE_EXIT_CODE $(field talvoro-probe-fail SERVICE_EXIT_CODE), not 1"
[ "$(cat "$work/fail.rec")" = service ] || fail "the failing service's record"
echo "console: not a service; service: running, stopped in order with 0; fatal start: error 1"
