#!/usr/bin/env bash
# deb_arch_test.sh BUILD_DIR ARCH: the package of a cross build (preset
# linux-arm64), made as the README's command for it makes it (`cmake --build
# --preset linux-arm64 --target package`, which builds BUILD_DIR), holds
# what the native package holds, for ARCH, and is lintian-clean
# (deb_checks.sh). It is not installed: this machine runs the program only
# under the emulator.
set -euo pipefail
build=$1
arch=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=deb_checks.sh
. "$(dirname "$0")/deb_checks.sh"

out=$(cmake --build "$build" --target package 2>&1) || { echo "$out"; fail "the package build failed"; }
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$out")
[ -f "$deb" ] || { echo "$out"; fail "cpack named no package"; }
[ "$(basename "$deb")" = "talvoro-node_0.1.0_${arch}.deb" ] || fail "package file name $(basename "$deb")"
check_deb "$deb" "$arch"
echo "ok: $deb"
