#!/usr/bin/env bash
# The Windows program's stop signals as Wine delivers them: SIGINT sent to
# the Wine process reaches the program as a console Ctrl-C event, twice for
# two signals (what a console user's Ctrl-C does on Windows). The program
# (signals_probe) must report both as SIGINT and still be running after the
# first.
#
#   signals_win32_test.sh EMULATOR... PROBE.exe
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q '^ready' "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$out"; then
  echo "signals_probe did not get ready:"; cat "$out"; kill "$pid" 2>/dev/null || true; exit 1
fi
kill -INT "$pid"
# The first signal is taken in; the program runs on to wait for the second.
for _ in $(seq 1 100); do
  [ "$(grep -c '^SIGINT' "$out")" -ge 1 ] && break
  sleep 0.1
done
kill -0 "$pid" || { echo "the first Ctrl-C ended the program:"; cat "$out"; exit 1; }
kill -INT "$pid"
status=0
wait "$pid" || status=$?
want=$'ready\nSIGINT\nSIGINT'
if [ "$status" -ne 0 ] || [ "$(cat "$out")" != "$want" ]; then
  echo "status $status, output:"; cat "$out"; exit 1
fi
echo "both Ctrl-C events arrived as SIGINT"
