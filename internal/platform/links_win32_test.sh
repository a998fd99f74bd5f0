#!/usr/bin/env bash
# The Windows removal of a job directory that holds Unix links, as a worker
# on Linux leaves them and as Wine shows them: a link looks like what it
# leads to, and Wine deletes the target through any handle or name of the
# link. The Windows program cannot make such links itself; this makes them,
# runs the test that removes the directory
# (FsWin32Test.RemoveAllLeavesUnixLinksAndTheirTargets) and checks from
# outside that the links and every target stayed and the rest went.
#
#   links_win32_test.sh EMULATOR... platform_win32_test.exe
set -euo pipefail
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/job/real" "$root/job/sub/deeper" "$root/outside/sub"
echo keep >"$root/outside/secret"
echo keep >"$root/outside/sub/kept"
echo x >"$root/job/plain"
echo x >"$root/job/sub/deeper/f"
ln -s "$root/outside" "$root/job/dirlink"
ln -s "$root/outside/secret" "$root/job/filelink"
ln -s "$root/outside/sub/kept" "$root/job/real/deeper"
ln -s "$root/outside/sub" "$root/joblink"
# Z: is the Unix root.
TALVORO_UNIX_LINKS="Z:${root//\//\\}" "$@" --gtest_filter=FsWin32Test.RemoveAllLeavesUnixLinksAndTheirTargets
fail() { echo "$1"; ls -laR "$root"; exit 1; }
[ "$(cat "$root/outside/secret")" = keep ] || fail "a link's target was touched"
[ "$(cat "$root/outside/sub/kept")" = keep ] || fail "a link's target was touched"
[ -L "$root/job/dirlink" ] && [ -L "$root/job/filelink" ] && [ -L "$root/job/real/deeper" ] &&
  [ -L "$root/joblink" ] || fail "a link went"
[ ! -e "$root/job/plain" ] && [ ! -e "$root/job/sub" ] || fail "the rest was left"
echo "links and their targets kept, the rest removed"
