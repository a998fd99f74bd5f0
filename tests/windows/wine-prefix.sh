#!/usr/bin/env bash
# Wine prefixes for the Windows end-to-end tests (windows_e2e_test.cc): one
# fresh prefix per test, cheap to make.
#
#   wine-prefix.sh TEMPLATE --setup        makes the template when the tests
#                                          will run (TALVORO_WINDOWS_BUILD_DIR
#                                          set, Wine installed); the ctest
#                                          fixture's set-up
#   wine-prefix.sh TEMPLATE --make         makes the template unless it is
#                                          ready
#   wine-prefix.sh TEMPLATE --fresh DEST   DEST becomes a new prefix, a copy
#                                          of the template, with its Wine
#                                          session up
#   wine-prefix.sh TEMPLATE --end DEST     ends DEST's session (the caller
#                                          removes DEST)
#   wine-prefix.sh TEMPLATE --remove       removes the template (the
#                                          fixture's clean-up)
#
# `wineboot -i` makes a prefix in 5-15 s; TEMPLATE/prefix is made that way
# once per test run (or whenever a test finds none, or one of another Wine
# version), and never run in. A test's prefix is a copy of it in
# about a second: the large files (Wine's modules, fonts; about 630 of its
# 700 MB, never written) are hard links to the template's, everything else
# (the registry files, which wineserver replaces by renaming, and the small
# files a program might rewrite in place) is copied. Its session (wineserver
# and Wine's own services, 1-2 s) is started here with its output on
# /dev/null, so that those long-lived processes hold no output of a
# program of the test.
#
# WINEDEBUG=-all keeps Wine's own diagnostics off the programs' standard
# error, which the tests compare byte for byte.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: wine-prefix.sh TEMPLATE --setup|--make|--remove | TEMPLATE --fresh|--end DEST" >&2
  exit 2
fi
template=$1
action=$2

# shellcheck source=../../cmake/wine-tools.sh
. "$(dirname "$0")/../../cmake/wine-tools.sh"

export WINEDEBUG=-all

make_template() {
  local wine wineserver
  wine=$(find_tool wine64 wine)
  wineserver=$(find_tool wineserver)
  mkdir -p "$template"
  exec 9>"$template/lock"
  flock 9
  # A template of another Wine version (an upgrade since) is made anew.
  local version
  version=$("$wine" --version 2>/dev/null || echo unknown)
  if [ ! -e "$template/prefix.ready" ] || [ "$(cat "$template/prefix.ready")" != "$version" ]; then
    rm -rf "$template/prefix"
    # (The lock's descriptor is closed for everything started here: a
    # wineserver that inherited it would hold the lock as long as it runs.)
    if ! WINEPREFIX="$template/prefix" "$wine" wineboot -i </dev/null \
      >"$template/wineboot.log" 2>&1 9>&-; then
      echo "wine-prefix.sh: wineboot -i failed (see $template/wineboot.log)" >&2
      exit 1
    fi
    # The registry is on disk once the session has ended.
    WINEPREFIX="$template/prefix" "$wineserver" -w </dev/null >/dev/null 2>&1 9>&-
    echo "$version" >"$template/prefix.ready"
  fi
  exec 9>&-
}

case "$action" in
  --setup)
    if [ -z "${TALVORO_WINDOWS_BUILD_DIR:-}" ]; then
      echo "TALVORO_WINDOWS_BUILD_DIR is not set: the Windows end-to-end tests skip, no template"
      exit 0
    fi
    if ! find_tool wine64 wine >/dev/null 2>&1; then
      echo "Wine is not installed: the Windows end-to-end tests skip, no template"
      exit 0
    fi
    make_template
    ;;
  --make)
    make_template
    ;;
  --fresh)
    dest=${3:?"--fresh needs a destination"}
    make_template
    wine=$(find_tool wine64 wine)
    wineserver=$(find_tool wineserver)
    rm -rf "$dest"
    mkdir -p "$(dirname "$dest")"
    cp -al "$template/prefix" "$dest"
    # The links of the small files and the registry's replaced by copies.
    (cd "$template/prefix" &&
      find . -type f \( -name '*.reg' -o -size -64k \) -print0 |
      xargs -0 cp -p --parents --remove-destination -t "$dest")
    export WINEPREFIX=$dest
    # Ends by itself a minute after its last program, should --end not come.
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 || true
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
  --end)
    dest=${3:?"--end needs a prefix"}
    wineserver=$(find_tool wineserver)
    if [ -d "$dest" ]; then
      WINEPREFIX=$dest "$wineserver" -k </dev/null >/dev/null 2>&1 || true
      WINEPREFIX=$dest "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    fi
    ;;
  --remove)
    if [ -d "$template" ]; then
      exec 9>"$template/lock"
      flock 9
      rm -rf "$template/prefix" "$template/prefix.ready" "$template/wineboot.log"
    fi
    ;;
  *)
    echo "wine-prefix.sh: unknown action $action" >&2
    exit 2
    ;;
esac
