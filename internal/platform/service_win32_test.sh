#!/usr/bin/env bash
# The service layer under Wine's service manager (service_probe):
#   - from a console the program is not a service;
#   - started by the manager it is one, runs in %ProgramData%\talvoro-node,
#     reports itself running, takes
#     `sc stop` as SIGTERM, is stop-pending while it stops, and ends STOPPED
#     with exit code 0;
#   - a fatal start (a configuration that cannot be loaded) ends STOPPED
#     with the service's own error code 1 (WIN32_EXIT_CODE 1066);
#   - a service has a watchdog (a console program none): one that stops
#     pinging it ends within seconds, as a crash would (the process gone
#     without a word to the manager); the orderly stop switches it off;
#   - a service's log lines go to the event log, a console's do not; Wine
#     keeps no events to read back (ReportEventW writes the string to its
#     debug channel "eventlog"), so what an event carries is read there, from
#     a console run that reports to the event log directly.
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

# shellcheck source=service_win32_test_lib.sh
. "$(dirname "$0")/service_win32_test_lib.sh"
fail() { echo "FAIL: $*"; for f in "$work"/*.rec; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
probe_w=$(winpath "$probe")
mkdir -p "${emu[1]}/prefix/drive_c/ProgramData/talvoro-node"

# From a console.
"${emu[@]}" "$probe" --record "$work/console.rec" </dev/null
[ "$(cat "$work/console.rec")" = $'console\nevent log: no\nwatchdog: 0 ms' ] || fail "from a console"

# Started and stopped by the manager.
names+=(talvoro-probe)
"${emu[@]}" sc create talvoro-probe binPath= "$probe_w --name talvoro-probe --record $(winpath "$work")\\run.rec" >/dev/null
"${emu[@]}" sc start talvoro-probe >/dev/null
wait_state talvoro-probe 4 || fail "never RUNNING"
"${emu[@]}" sc stop talvoro-probe >/dev/null
wait_state talvoro-probe 1 || fail "never STOPPED after sc stop"
[ "$(field talvoro-probe WIN32_EXIT_CODE)" = 0 ] || fail "exit code after the stop: $(field talvoro-probe WIN32_EXIT_CODE)"
want=$'service\nin C:\\ProgramData\\talvoro-node\nevent log: yes\nrunning: state 4\nwatchdog: 3000 ms\nsignal SIGTERM\nstopping: state 3'
[ "$(cat "$work/run.rec")" = "$want" ] || fail "the service's record"

# A start that fails.
names+=(talvoro-probe-fail)
"${emu[@]}" sc create talvoro-probe-fail binPath= "$probe_w --name talvoro-probe-fail --fail --record $(winpath "$work")\\fail.rec" >/dev/null
"${emu[@]}" sc start talvoro-probe-fail >/dev/null || true
wait_state talvoro-probe-fail 1 || fail "the failing start never STOPPED"
[ "$(field talvoro-probe-fail WIN32_EXIT_CODE)" = 1066 ] || fail "WIN32_EXIT_CODE $(field talvoro-probe-fail WIN32_EXIT_CODE), not 1066"
[ "$(field talvoro-probe-fail SERVICE_EXIT_CODE)" = 1 ] || fail "SERVICE_EXIT_CODE $(field talvoro-probe-fail SERVICE_EXIT_CODE), not 1"
[ "$(cat "$work/fail.rec")" = $'service\nin C:\\ProgramData\\talvoro-node\nevent log: yes' ] || fail "the failing service's record"

# A service whose loops stop pinging the watchdog.
names+=(talvoro-probe-wedge)
"${emu[@]}" sc create talvoro-probe-wedge binPath= "$probe_w --name talvoro-probe-wedge --wedge --record $(winpath "$work")\\wedge.rec" >/dev/null
"${emu[@]}" sc start talvoro-probe-wedge >/dev/null
wait_state talvoro-probe-wedge 4 || fail "the wedged service never RUNNING"
# Wine's service manager does not watch its services' processes (the
# state stays RUNNING once the process is gone; Windows's counts that as a
# crash), so the end is seen in the process list: within 30 s of the wedge.
ended=
for _ in $(seq 1 150); do
  if ! pgrep -f -- "--name talvoro-probe-wedge " >/dev/null; then ended=1; break; fi
  sleep 0.2
done
[ -n "$ended" ] || fail "the wedged service still runs"
[ "$(cat "$work/wedge.rec")" = $'service\nin C:\\ProgramData\\talvoro-node\nevent log: yes\nrunning: state 4\nwatchdog: 3000 ms\nwedged' ] || fail "the wedged service's record"

# What an event carries: the line without its line feed, one string per
# event, the error type for an error (Wine's "err" class).
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINEPREFIX="${emu[1]}/prefix" WINEDEBUG=-all,trace+eventlog,err+eventlog \
  "$wine" "$probe" --event-log </dev/null >/dev/null 2>"$work/events.txt"
grep -v ':ServiceMain ' "$work/events.txt" | sed -n 's/^[0-9a-f]*://p' >"$work/events.got"
want=$'trace:eventlog:ReportEventW L"2026/12/15 06:00:00 one line \\2014 \\"quoted\\""\nerr:eventlog:ReportEventW L"2026/12/15 06:00:01 config: cannot read it"'
[ "$(cat "$work/events.got")" = "$want" ] || { cat "$work/events.txt"; fail "the events"; }
echo "console: not a service; service: running, stopped in order with 0; fatal start: error 1; wedged: ended by its watchdog; events carry the lines"
