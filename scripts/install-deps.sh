#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is already there it prints nothing and exits 0.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev
  llvm-14  # llvm-symbolizer: file and line in the fuzz runs' sanitizer reports
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-dev libutf8proc-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates tinyproxy microsocks
  podman runc  # the container engine of the grid job tests
  file adduser systemd  # packaging: cpack's library scan, the package, unit checks
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
