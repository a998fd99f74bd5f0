# Sourced by the scripts that run Wine (cmake/wine-run.sh,
# tests/windows/wine-prefix.sh).
#
# find_tool NAME...: the first of the programs found, on PATH or where
# Debian's wine64 package installs them (outside PATH; the `wine` package,
# where installed, adds the usual launcher).
find_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return 0; fi
  done
  echo "$(basename "$0"): none of $* found: install wine64 (scripts/install-deps.sh --windows)" >&2
  return 1
}
