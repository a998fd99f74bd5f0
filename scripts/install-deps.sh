#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is already there it prints nothing and exits 0.
#
#   --browser  also what the console's browser test needs (a few hundred MB:
#              Chromium); scripts/test.sh asks for it, the demo does not
#   --matrix   also what only the full matrix (scripts/test.sh --all) needs:
#              clang 14 for the sanitizer and fuzz builds, and the tools of
#              the package tests
#   --windows  also what the Windows build (preset windows) needs: the
#              MinGW-w64 cross compiler, Wine for its tests, dpkg-dev; a
#              deb-src entry for the machine's own archive (a file of its
#              own in /etc/apt/sources.list.d); then the Windows libraries,
#              built from Debian's source packages by scripts/windows-deps.sh
#              into a prefix outside the clone (nothing to do while it is
#              current)
#   --arm64    also what the Linux arm64 build (preset linux-arm64) needs: the
#              cross compilers, Debian's :arm64 -dev packages of the libraries
#              (the machine gains the foreign architecture arm64, a line of
#              dpkg's configuration), and qemu-user-static, which runs its
#              programs and tests here (no binfmt registration)
#   --windows-tools  what --windows installs and writes, without building the
#              Windows libraries (scripts/test.sh --all builds them itself,
#              beside the release tests)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  ccache  # every preset compiles through it (CMakeLists.txt)
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  libsystemd-dev  # sd_notify: readiness, stopping and the watchdog under systemd
  nlohmann-json3-dev libyaml-dev libutf8proc-dev libexpected-dev
  libsqlite3-dev sqlite3  # the usage history (internal/history); sqlite3: its tests read the store as an owner would
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates tinyproxy microsocks
  podman runc  # the container engine of the grid job tests
  file adduser systemd  # packaging: cpack's library scan, the package, unit checks
  scdoc  # the manual page, built with the program
  curl  # the demo drives the hub's admin interface with it
  prometheus  # the status endpoint test scrapes the node with a real Prometheus (and promtool)
)
# The hub's console in a real browser (tests/e2e/console_test.py).
BROWSER_PACKAGES=(chromium chromium-driver python3-selenium)
# The full matrix: sanitizer and fuzz builds, the package tests.
MATRIX_PACKAGES=(
  clang-14 libclang-rt-14-dev
  llvm-14  # llvm-symbolizer: file and line in the fuzz runs' sanitizer reports
  lintian man-db  # packaging: the package's lint, `man` on its manual page
  debootstrap  # packaging: the Debian system the real-systemd test boots
  # A docker client on the machine, as its users have one: the tests give
  # the programs under test search paths of their own, and this shows that
  # none finds the machine's (only the client is used; no daemon runs).
  docker.io
)
# The Windows build: the cross compiler (POSIX thread model), Wine for the
# tests, dpkg-source for the source packages the libraries are built from,
# autoconf/automake/libtool for those that need their configure made again.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine64
  dpkg-dev
  autoconf automake libtool
  tcl  # SQLite's amalgamation (sqlite3.c) is generated from its source tree by Tcl scripts
  util-linux  # flock: cmake/wine-run.sh makes one Wine prefix per test run
  wixl msitools  # the installer (packaging/windows): wixl writes it, msiinfo reads it back
)

# The Linux arm64 build: the cross compilers, the libraries the program and
# its tests link, for arm64 (the header-only ones are shared), and the
# emulator its tests run under.
ARM64_PACKAGES=(
  crossbuild-essential-arm64 qemu-user-static
  libboost1.81-dev:arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64
  libsystemd-dev:arm64 libyaml-dev:arm64 libutf8proc-dev:arm64 libsqlite3-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  lintian  # the arm64 package's lint
)

windows=0
windows_libs=1
arm64=0
for arg in "$@"; do
  case "$arg" in
    --browser) PACKAGES+=("${BROWSER_PACKAGES[@]}") ;;
    --matrix) PACKAGES+=("${MATRIX_PACKAGES[@]}") ;;
    --windows) PACKAGES+=("${WINDOWS_PACKAGES[@]}"); windows=1 ;;
    --windows-tools) PACKAGES+=("${WINDOWS_PACKAGES[@]}"); windows=1; windows_libs=0 ;;
    --arm64) PACKAGES+=("${ARM64_PACKAGES[@]}"); arm64=1 ;;
    *)
      echo "usage: install-deps.sh [--browser] [--matrix] [--arm64] [--windows | --windows-tools]" >&2
      exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then SUDO="sudo"; fi

# deb-src stanzas for every deb entry of the machine's own sources (the same
# URIs, suites, components and key), so that `apt-get source` fetches the
# sources of exactly the archive the binary packages come from. Both apt
# formats are read: deb822 *.sources files and one-line *.list entries.
DEB_SRC_FILE=/etc/apt/sources.list.d/talvoro-deb-src.sources
deb_src_entries() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$DEB_SRC_FILE" ] || continue
    # One stanza per blank-line-separated paragraph; comments dropped.
    awk -v RS= '
      {
        types = ""; keep = ""
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          l = lines[i]
          if (l ~ /^#/) continue
          if (l ~ /^Types:/) { types = l; continue }
          if (l ~ /^(URIs|Suites|Components|Signed-By):/) keep = keep l "\n"
          if (l ~ /^Enabled:[ \t]*no/) types = ""
        }
        if (types ~ /[ \t]deb([ \t]|$)/) printf "Types: deb-src\n%s\n", keep
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    # deb [options] URI SUITE COMPONENTS...
    awk '$1 == "deb" { $1 = "deb-src"; print }' "$f"
  done
}

write_deb_src() {
  local entries
  entries=$(deb_src_entries)
  if [ -z "$entries" ]; then
    echo "install-deps: no deb entry in /etc/apt to make a deb-src entry from" >&2
    exit 1
  fi
  case "$entries" in
    Types:*) ;;
    *) DEB_SRC_FILE=/etc/apt/sources.list.d/talvoro-deb-src.list ;;
  esac
  local text
  text="# Written by talvoro-node's scripts/install-deps.sh --windows: the sources
# of the packages the Windows build's libraries are made from.
$entries"
  if [ -f "$DEB_SRC_FILE" ] && [ "$(cat "$DEB_SRC_FILE")" = "$text" ]; then return 0; fi
  echo "install-deps: writing $DEB_SRC_FILE"
  printf '%s\n' "$text" | $SUDO tee "$DEB_SRC_FILE" >/dev/null
  $SUDO apt-get update -qq
}

# The :arm64 packages need dpkg to know the architecture (and apt its
# package lists, which the install below fetches).
if [ "$arm64" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ] && [ -z "$SUDO" ]; then
    echo "install-deps: cannot add the architecture arm64: run this as root, or install sudo" >&2
    exit 1
  fi
  echo "install-deps: adding the foreign architecture arm64 (dpkg --add-architecture)"
  $SUDO dpkg --add-architecture arm64
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] && [ -z "$SUDO" ]; then
    echo "install-deps: cannot install ${missing[*]}: run this as root, or install sudo" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get update -qq; then
    echo "install-deps: apt-get update failed (see above): check the network and the sources in /etc/apt" >&2
    exit 1
  fi
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    echo "install-deps: apt-get could not install ${missing[*]} (see above)" >&2
    exit 1
  fi
fi

if [ "$windows" = 1 ]; then
  write_deb_src
  if [ "$windows_libs" = 1 ]; then ./scripts/windows-deps.sh; fi
fi
