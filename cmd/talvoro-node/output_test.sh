#!/usr/bin/env bash
# The program's output as a console user meets it, the same bytes on every
# system: standard output and standard error byte for byte, and the exit
# status. Run against the Linux program and, under Wine, against
# talvoro-node.exe, which must give what the Linux program gives: no "\r\n"
# for a line feed, and arguments and texts beyond ASCII (on Windows read from
# the UTF-16 command line; an em dash among them) come out as UTF-8.
# (main_test.cc checks these and many more cases of the Linux program.)
#
#   output_test.sh [EMULATOR...] PROGRAM
set -euo pipefail
. "$(dirname "$0")/../../tests/support/record.sh"

# Wine reads the arguments it passes on in the locale's encoding.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run=("$@")
failed=0

usage=$'talvoro-node 0.1.0\nusage: talvoro-node <register|start|status|benchmark|warmup|test-job|test-chat>\n  register --realtime --realtime-base-url <url> [--realtime-models a,b]  # serve chat, earn TVR\n'
listing() {
  printf 'Usage of %s:\n  -config string\n    \tconfig path (default "talvoro-node.yaml")\n' "$1"
  if [ "$1" = start ]; then
    printf '  -docker string\n    \tthe docker program, by absolute path (default: docker on PATH)\n'
    printf '  -status-listen string\n    \tserve /healthz, /readyz and /metrics on this address (a bare port: 127.0.0.1); off when empty\n'
    printf '  -stop-timeout string\n    \thow long a stop (SIGTERM, SIGINT) waits for running work; 0 ends it at once (default "30s")\n'
  fi
}

# The listing with its final line feed, which $(...) alone would drop.
listing_status=$(listing status; echo .)
listing_status=${listing_status%.}
listing_start=$(listing start; echo .)
listing_start=${listing_start%.}

# check WHAT EXIT STDOUT STDERR [ARGS...]: STDERR is a pattern for grep -P
# when it begins with "~", else the exact bytes.
check() {
  local what=$1 exit=$2 out=$3 err=$4
  shift 4
  local status=0
  (cd "$work" && "${run[@]}" "$@" </dev/null >"$work/out" 2>"$work/err") || status=$?
  record_output "$what: stdout" "$work/out"
  record_output "$what: stderr" "$work/err"
  printf '%s' "$out" >"$work/want.out"
  local ok=1
  [ "$status" = "$exit" ] || { echo "$what: exit status $status, want $exit"; ok=0; }
  cmp -s "$work/out" "$work/want.out" || {
    echo "$what: standard output differs:"; od -c "$work/out" | head -20; ok=0; }
  if [ "${err:0:1}" = "~" ]; then
    grep -qP -- "${err:1}" "$work/err" && [ "$(wc -l <"$work/err")" = 1 ] || {
      echo "$what: standard error does not match ${err:1}:"; od -c "$work/err" | head -20; ok=0; }
  else
    printf '%s' "$err" >"$work/want.err"
    cmp -s "$work/err" "$work/want.err" || {
      echo "$what: standard error differs:"; od -c "$work/err" | head -20; ok=0; }
  fi
  [ $ok = 1 ] || failed=1
}

check "no command word" 1 "$usage" ""
check "letter case matters" 1 "$usage" "" Start
check "update, though not listed" 0 $'talvoro-node 0.1.0: "update" is a no-op in this build\n' "" update
check "test-chat ignores its arguments" 0 \
  $'test-chat: start the agent and send a realtime request from the API\n' "" test-chat --x -h
check "status -h" 0 "" "$listing_status" status -h
check "start, undefined flag beyond ASCII" 2 "" \
  $'flag provided but not defined: -n\xc3\xb6pe\xe2\x80\x94\n'"$listing_start" \
  start $'--n\xc3\xb6pe\xe2\x80\x94'
check "start with a stop timeout that is no duration" 2 "" \
  $'invalid value "5x" for flag -stop-timeout: invalid duration\n'"$listing_start" \
  start --stop-timeout 5x
printf 'node:\n    name: Zo\xc3\xab \xe2\x80\x94 box\n    nodeId: n-1\n    modes: [grid, realtime]\n' \
  >"$work/node.yaml"
check "status line beyond ASCII" 0 $'node "Zo\xc3\xab \xe2\x80\x94 box" id=n-1 api= modes=[grid realtime]\n' "" \
  status --config node.yaml
check "status without its file" 1 "" \
  '~^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open absent\.yaml: .+$' status --config absent.yaml
exit $failed
