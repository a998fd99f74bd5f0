#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is already there it prints nothing and exits 0.
#
#   --browser  also what the console's browser test needs (a few hundred MB:
#              Chromium); scripts/test.sh asks for it, the demo does not
#   --matrix   also what only the full matrix (scripts/test.sh --all) needs:
#              clang 14 for the sanitizer and fuzz builds, and the tools of
#              the package tests
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  ccache  # every preset compiles through it (CMakeLists.txt)
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  libsystemd-dev  # sd_notify: readiness, stopping and the watchdog under systemd
  nlohmann-json3-dev libyaml-dev libutf8proc-dev libexpected-dev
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
)

for arg in "$@"; do
  case "$arg" in
    --browser) PACKAGES+=("${BROWSER_PACKAGES[@]}") ;;
    --matrix) PACKAGES+=("${MATRIX_PACKAGES[@]}") ;;
    *)
      echo "usage: install-deps.sh [--browser] [--matrix]" >&2
      exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: cannot install ${missing[*]}: run this as root, or install sudo" >&2
    exit 1
  fi
  SUDO="sudo"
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
