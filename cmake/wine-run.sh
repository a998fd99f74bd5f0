#!/usr/bin/env bash
# Runs a Windows program under Wine for the Windows build's tests (the
# toolchain's CMAKE_CROSSCOMPILING_EMULATOR, so ctest and the test discovery
# start every test program through it):
#
#   wine-run.sh DIR PROGRAM.exe [ARGS...]   runs the program in DIR's prefix
#   wine-run.sh DIR --record-stderr PROGRAM.exe [ARGS...]
#                                           the same, and its standard error
#                                           also goes into the tests' output
#                                           record (below)
#   wine-run.sh DIR --start                 makes the prefix (a ctest fixture's
#                                           set-up)
#   wine-run.sh DIR --stop                  ends its wineserver and removes the
#                                           prefix (the fixture's clean-up)
#
# DIR/prefix is the Wine prefix of one test run: made once with `wineboot -i`
# by whichever program needs it first (5-10 s), used by every program of the
# run, and removed by --stop at the end, so that no run sees what an earlier
# one left in it. It is never ~/.wine. A `wineserver -p` stays up while the
# run goes on, so that later programs start in about 0.1 s rather than 1-2 s;
# it ends by itself ten minutes after the last program when no --stop comes.
#
# WINEDEBUG=-all keeps Wine's own diagnostics off the programs' standard
# error, which the tests read.
#
# --record-stderr (talvoro_test's programs) does for a Windows test program
# what tests/support/stderr_capture-posix.cc does in a Linux one: when
# TALVORO_TEST_OUTPUT_DIR is set, its standard error is passed through `tee`
# into <TALVORO_TEST_OUTPUT_DIR>/<program>.<pid>.stderr, which
# security.no_secret_in_output searches; the program learns the file's name
# from TALVORO_TEST_STDERR_RECORD and marks the start of every test in it
# (stderr_capture-win32.cc). Not for ctest's discovery runs
# (--gtest_list_tests).
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh DIR PROGRAM [ARGS...] | DIR --start | DIR --stop" >&2
  exit 2
fi
dir=$1
shift

# shellcheck source=wine-tools.sh
. "$(dirname "$0")/wine-tools.sh"
wine=$(find_tool wine64 wine)
wineserver=$(find_tool wineserver)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export WINEPREFIX="$dir/prefix"
export WINEDEBUG=-all

# Makes the prefix unless it is ready, and keeps a wineserver up for it. Under
# a lock: ctest starts several programs at once.
start() {
  exec 9>"$dir/lock"
  flock 9
  if [ ! -e "$dir/prefix.ready" ]; then
    rm -rf "$WINEPREFIX"
    # (The lock's descriptor is closed for everything started here: a
    # wineserver that inherited it would hold the lock as long as it runs.)
    if ! "$wine" wineboot -i </dev/null >"$dir/wineboot.log" 2>&1 9>&-; then
      echo "wine-run.sh: wineboot -i failed for $WINEPREFIX (see $dir/wineboot.log)" >&2
      exit 1
    fi
    "$wineserver" -w </dev/null >/dev/null 2>&1 9>&-
    touch "$dir/prefix.ready"
  fi
  # Exits at once (status 2) when the prefix's server is already up. Away
  # from the caller's output: the server outlives this program, and whoever
  # reads the output (ctest) would wait for it to end.
  if "$wineserver" -p600 </dev/null >/dev/null 2>&1 9>&-; then
    # A new server: Wine's own processes (services, device drivers) start
    # with the session's first program and stay; started here by wineboot,
    # they hold /dev/null rather than the output of a program of the run.
    "$wine" wineboot </dev/null >>"$dir/wineboot.log" 2>&1 9>&- || true
  fi
  exec 9>&-
}

record=0
if [ "$1" = --record-stderr ]; then
  record=1
  shift
fi

case "$1" in
  --start)
    start
    ;;
  --stop)
    exec 9>"$dir/lock"
    flock 9
    if [ -d "$WINEPREFIX" ]; then
      "$wineserver" -k 2>/dev/null 9>&- || true
      "$wineserver" -w 2>/dev/null 9>&- || true
    fi
    rm -rf "$WINEPREFIX" "$dir/prefix.ready"
    ;;
  *)
    start
    if [ "$record" = 1 ] && [ -n "${TALVORO_TEST_OUTPUT_DIR:-}" ] &&
      [[ " $* " != *" --gtest_list_tests "* ]]; then
      mkdir -p "$TALVORO_TEST_OUTPUT_DIR"
      name=$(basename "$1")
      export TALVORO_TEST_STDERR_RECORD="$TALVORO_TEST_OUTPUT_DIR/${name%.exe}.$$.stderr"
      : >>"$TALVORO_TEST_STDERR_RECORD"
      exec "$wine" "$@" 2> >(exec tee -i -a "$TALVORO_TEST_STDERR_RECORD" >&2)
    fi
    exec "$wine" "$@"
    ;;
esac
