#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test.
#
#   ./scripts/test.sh          the quick command: one release build (g++ -O3,
#                              as shipped; the test programs' own sources at
#                              -O0) and the whole suite once: unit
#                              tests, the real-engine grid job tests through
#                              Podman, end to end, faults, security checks.
#                              Nothing is installed on the machine but the
#                              build's and the tests' Debian packages.
#   ./scripts/test.sh --all    the full matrix, as CI runs it: the whole
#                              suite once per build variant, each built once,
#                              one after the other, then a short run of every
#                              fuzz target:
#
#   release  g++ -O3, as shipped; only here the Debian package is built,
#            installed and removed (TALVORO_PACKAGE_TEST), and run under a
#            real systemd in a container (TALVORO_SYSTEMD_TEST); only here
#            the tests labelled "scripted" (they drive scripts, packaging
#            and a browser, and instrument none of the program's code)
#   asan     clang 14, AddressSanitizer + UndefinedBehaviorSanitizer: every
#            test but the "scripted" ones (the C++ units, the programs end
#            to end, under faults and load)
#   tsan     clang 14, ThreadSanitizer: the same tests as asan
#   linux-arm64  the program for Linux on 64-bit Arm, cross-built with
#            Debian's aarch64 compilers and :arm64 libraries, and its tests
#            under qemu-user: the libraries' unit tests, the programs end to
#            end with the fake engine, the arm64 package's build and lint (the
#            real engine's, the faults', the packaging's other tests and the
#            browser's are the release leg's)
#   windows  the Windows program (MinGW-w64, static) and its tests under
#            Wine, as ./scripts/test.sh --windows runs them alone. With the
#            release variant before it in the run, the Windows libraries
#            (scripts/windows-deps.sh) are built while the release tests run
#            (most of their time is waiting), their output in
#            build/windows-deps.log
#   fuzz     scripts/fuzz.sh short; FUZZ_SECONDS seconds each, default 5;
#            SKIP_FUZZ=1 leaves it out
#
#   ./scripts/test.sh --arm64     only the Linux arm64 leg, with what it
#                                 installs (install-deps.sh --arm64)
#   ./scripts/test.sh --windows   only the Windows leg: the cross compiler,
#                                 Wine and the Windows libraries (built from
#                                 Debian's source packages into a prefix
#                                 outside the clone, once per version:
#                                 scripts/windows-deps.sh), the build of
#                                 preset windows, and its tests under Wine
#
# The Windows leg ends with the Windows program's end-to-end test
# (tests/windows): a Linux test of the release build that runs
# talvoro-node.exe under Wine beside the Linux talvoro-node. With the release
# variant in the run it is one more ctest run of that build; with
# `--windows` alone only that test program and what it compares with are
# built in build/release (not the whole suite), and the output record's
# check, which needs every test program of the build, is left out.
#
# TALVORO_SOAK_TEST=1 adds the soak test (minutes; tests/soak_test.cc), which
# skips otherwise.
#
# Every preset compiles through ccache (installed with the packages; its cache
# is the user's, outside the clone), so a second run rebuilds only what
# changed.
#
# The programs the tests start (talvoro-node, talvoro-devhub) are the
# variant's own build, so they run sanitized too. The sanitizer options come
# from the test presets (CMakePresets.json; no suppressions); every report,
# also of a program a test kills, lands in build/<variant>/test-output and
# fails the check sanitizers.no_report.
#
#   VARIANTS="release tsan" ./scripts/test.sh --all   a choice of variants
#   JOBS=4 ./scripts/test.sh                          build and test parallelism
#
# Stops at the first failure. Every phase prints its duration, and all of
# them are listed again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
windows_only=0
arm64_only=0
case "${1:-}" in
  "") ;;
  --all) all=1 ;;
  --windows) windows_only=1 ;;
  --arm64) arm64_only=1 ;;
  *)
    echo "usage: scripts/test.sh [--all | --windows | --arm64]" >&2
    exit 2
    ;;
esac

JOBS="${JOBS:-$(nproc)}"
if [ "$windows_only" = 1 ]; then
  VARIANTS=windows
  SKIP_FUZZ=1
elif [ "$arm64_only" = 1 ]; then
  VARIANTS=linux-arm64
  SKIP_FUZZ=1
elif [ "$all" = 1 ]; then
  VARIANTS="${VARIANTS:-release asan tsan windows linux-arm64}"
  if [ "${SKIP_TSAN:-0}" = "1" ]; then VARIANTS="${VARIANTS//tsan/}"; fi
  PACKAGE_TEST="${TALVORO_PACKAGE_TEST:-1}"
  SYSTEMD_TEST="${TALVORO_SYSTEMD_TEST:-1}"
  BUILD_BENCH=ON
else
  VARIANTS=release
  PACKAGE_TEST="${TALVORO_PACKAGE_TEST:-0}"
  SYSTEMD_TEST="${TALVORO_SYSTEMD_TEST:-0}"
  BUILD_BENCH=OFF
  SKIP_FUZZ=1
fi
export TALVORO_SOAK_TEST="${TALVORO_SOAK_TEST:-0}"

total_start=$SECONDS
timings=()
windows_deps_pid=""
trap 'if [ -n "$windows_deps_pid" ]; then kill -- "-$windows_deps_pid" 2>/dev/null || true; fi
if [ ${#timings[@]} -gt 0 ]; then printf "phase times:\n"; printf "  %s\n" "${timings[@]}"; printf "  %-22s %5d s\n" total $((SECONDS - total_start)); fi' EXIT

# phase NAME COMMAND...: runs the command and notes how long it took.
phase() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  timings+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
  echo "=== $name: $((SECONDS - start)) s"
}

# ---- set-up -----------------------------------------------------------------
if [ "$windows_only" = 1 ]; then
  phase "install-deps" ./scripts/install-deps.sh --windows
elif [ "$arm64_only" = 1 ]; then
  phase "install-deps" ./scripts/install-deps.sh --arm64
elif [ "$all" = 1 ]; then
  deps=(--browser --matrix)
  if [[ " $VARIANTS " == *" linux-arm64 "* ]]; then deps+=(--arm64); fi
  if [[ " $VARIANTS " == *" windows "* ]]; then
    # The Windows tools now; the libraries when the windows variant runs, or
    # beside the release tests when it follows them.
    deps+=(--windows-tools)
  fi
  phase "install-deps" ./scripts/install-deps.sh "${deps[@]}"
else
  phase "install-deps" ./scripts/install-deps.sh --browser
fi
if [ "$windows_only" = 0 ]; then
  phase "setup-test-hosts" ./scripts/setup-test-hosts.sh
fi

# ---- the Windows program under Wine beside the Linux one ----------------------
windows_e2e() {
  export TALVORO_WINDOWS_BUILD_DIR="$PWD/build/windows"
  # The tests skip without these; here they must run.
  local exe
  for exe in cmd/talvoro-node/talvoro-node.exe tests/fake-docker/docker.exe; do
    if [ ! -e "$TALVORO_WINDOWS_BUILD_DIR/$exe" ]; then
      echo "the Windows build has no $exe: the end-to-end test cannot run" >&2
      exit 1
    fi
  done
  if [[ " $VARIANTS " == *" release "* ]]; then
    # The release build of this run holds every test program: the output
    # record's check runs too.
    phase "windows: e2e under Wine" ctest --preset release -j "$JOBS" -L windows_e2e_test
  else
    phase "windows: e2e setup-test-hosts" ./scripts/setup-test-hosts.sh
    phase "windows: e2e configure" cmake --preset release --log-level=WARNING
    phase "windows: e2e build" cmake --build --preset release -j "$JOBS" \
      --target windows_e2e_test output_record
    # -FC: without the clean-ups of captured_output that the label does not
    # select (the record's checks, whose listing would hold the test
    # programs not built here); the template's removal carries the label.
    phase "windows: e2e under Wine" ctest --preset release -j "$JOBS" -L windows_e2e_test \
      -FC captured_output
  fi
  unset TALVORO_WINDOWS_BUILD_DIR
}

# ---- the Windows libraries beside the release tests ---------------------------
# scripts/windows-deps.sh in the background (the set-up installed the tools
# it needs, so it takes no package lock that the package tests wait for), its
# duration written at its end; windows_deps_wait waits for it (a phase of
# its own: how long the Windows leg waited for it).
windows_deps_pid=""
windows_deps_log=build/windows-deps.log
windows_deps_start() {
  mkdir -p build
  # A process group of its own, so that a run that stops early ends it whole.
  setsid bash -c 'start=$SECONDS; ./scripts/windows-deps.sh &&
    echo "=== windows: libraries (beside the release tests): $((SECONDS - start)) s"' \
    >"$windows_deps_log" 2>&1 &
  windows_deps_pid=$!
  echo "=== windows: libraries building beside the release tests (log: $windows_deps_log)"
}
windows_deps_wait() {
  local rc=0
  wait "$windows_deps_pid" || rc=$?
  windows_deps_pid=""
  if [ "$rc" != 0 ]; then
    tail -n 40 "$windows_deps_log" >&2
    echo "scripts/windows-deps.sh failed ($rc): $windows_deps_log" >&2
    return "$rc"
  fi
  tail -n 1 "$windows_deps_log"
}

# ---- the whole suite, once per variant ---------------------------------------
suite() {
  local preset=$1
  local configure_args=()
  if [ "$preset" = windows ]; then
    # The cross compiler, Wine and the Windows libraries (nothing to do when
    # they are current; `scripts/test.sh --windows` did it above).
    if [ -n "$windows_deps_pid" ]; then
      phase "windows: install-deps (wait)" windows_deps_wait
    elif [ "$windows_only" = 0 ]; then
      phase "windows: install-deps" ./scripts/install-deps.sh --windows
    fi
  fi
  # The quick command builds what the tests run; the full matrix also builds
  # the benchmark programs (the sanitizer presets never do).
  if [ "$preset" = release ]; then configure_args+=("-DTALVORO_BUILD_BENCH=$BUILD_BENCH"); fi
  phase "$preset: configure" cmake --preset "$preset" --log-level=WARNING "${configure_args[@]}"
  phase "$preset: build" cmake --build --preset "$preset" -j "$JOBS"
  case "$preset" in
    release)
      if [ "$all" = 1 ] && [[ " $VARIANTS " == *" release "*" windows "* ]]; then
        windows_deps_start
      fi
      # The package tests install the package on this machine and boot a
      # Debian system in a container: only the full matrix runs them; plain
      # ctest runs and the quick command skip them.
      phase "$preset: test" env TALVORO_PACKAGE_TEST="$PACKAGE_TEST" \
        TALVORO_SYSTEMD_TEST="$SYSTEMD_TEST" \
        ctest --preset "$preset" -j "$JOBS"
      ;;
    tsan)
      # Newer kernels randomise mmap bases beyond what clang 14's TSan
      # expects; setarch -R turns address randomisation off for the test
      # processes and every program they start.
      phase "$preset: test" setarch "$(uname -m)" -R ctest --preset "$preset" -j "$JOBS" \
        -LE scripted
      ;;
    asan)
      phase "$preset: test" ctest --preset "$preset" -j "$JOBS" -LE scripted
      ;;
    windows)
      phase "$preset: test" ctest --preset "$preset" -j "$JOBS"
      windows_e2e
      ;;
    *)
      phase "$preset: test" ctest --preset "$preset" -j "$JOBS"
      ;;
  esac
}

for variant in $VARIANTS; do
  suite "$variant"
done

# ---- fuzzing: a short run of every target -------------------------------------
if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  phase "fuzz: short runs" env JOBS="$JOBS" ./scripts/fuzz.sh short
fi
