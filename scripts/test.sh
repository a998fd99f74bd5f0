#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test:
# the whole suite in a release build (the grid job tests with real containers
# included: Podman, set up by scripts/podman), then the concurrency-heavy
# programs (WebSocket client, HTTP clients, agent, realtime chat, process
# execution) again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/setup-test-hosts.sh

JOBS="${JOBS:-$(nproc)}"
# The package test builds the Debian package and installs and removes it on
# this machine; plain ctest runs skip it.
export TALVORO_PACKAGE_TEST="${TALVORO_PACKAGE_TEST:-1}"
# TALVORO_SOAK_TEST=1 adds the soak test (minutes; tests/soak_test.cc), which
# skips otherwise.
export TALVORO_SOAK_TEST="${TALVORO_SOAK_TEST:-0}"

cmake --preset release >/dev/null
cmake --build --preset release -j "$JOBS"
ctest --preset release -j "$JOBS"

if [ "${SKIP_TSAN:-0}" != "1" ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$JOBS" --target websocket_test agent_test httpc_test \
    httpc_stream_test realtime_test process_test
  # Newer kernels randomise mmap bases beyond what clang 14's TSan expects;
  # setarch -R turns address randomisation off for the test processes.
  setarch "$(uname -m)" -R ctest --preset tsan -j "$JOBS" \
    -L '^(websocket_test|agent_test|httpc_test|httpc_stream_test|realtime_test|process_test)$'
fi

# Fuzzing: a short run of every libFuzzer target from its checked-in corpus
# (FUZZ_SECONDS seconds each, default 5); the fuzz preset builds the targets
# alone. SKIP_FUZZ=1 leaves it out.
if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  JOBS="$JOBS" ./scripts/fuzz.sh short
fi
