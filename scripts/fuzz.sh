#!/usr/bin/env bash
# Runs the libFuzzer targets (preset fuzz) from their checked-in corpora.
#
#   scripts/fuzz.sh short [target ...]   # a few seconds each; part of scripts/test.sh
#   scripts/fuzz.sh long  [target ...]   # 10^7 executions each, one target after the other
#
# Default: every target. Builds the targets alone (the build target
# fuzz_targets). Each target reads fuzz/corpus/<target>/ and, when there is
# one, fuzz/dict/<target>.dict; the checked-in corpus is only read.
#
# short: FUZZ_SECONDS seconds per target (default 5); what the run finds is
#   thrown away.
# long: FUZZ_RUNS executions per target (default 10000000), at most
#   FUZZ_MAX_SECONDS seconds (default 0: no limit), on one core. The inputs
#   found are kept in build/fuzz/long/<target>/, so a later run goes on from
#   there; the output is in build/fuzz/long/<target>.log. A summary line per
#   target gives executions, time, coverage and outcome.
#
# A crash, a leak, a sanitizer report, a failed check or a time-out fails the
# script, and the input that caused it is kept as
# build/fuzz/artifacts/<target>-crash-... (once fixed, add it to the corpus).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
case "$mode" in
  short | long) shift ;;
  *)
    echo "usage: scripts/fuzz.sh short|long [target ...]" >&2
    exit 2
    ;;
esac
jobs="${JOBS:-$(nproc)}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_targets

list=build/fuzz/fuzz-targets.txt
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A smaller quarantine than AddressSanitizer's 256 MiB: freed memory is
# still held back long enough to catch a use after free within one input,
# and the runs take a third less time and a fifth of the memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"

# Sanitizer reports with file and line where the symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

wanted=("$@")
failed=0
ran=0
while read -r name program; do
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " =~ " $name " ]]; then
    continue
  fi
  corpus="fuzz/corpus/$name"
  if [ ! -d "$corpus" ]; then
    echo "fuzz: $name: no corpus in $corpus"
    failed=1
    continue
  fi
  args=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  [ -f "fuzz/dict/$name.dict" ] && args+=("-dict=fuzz/dict/$name.dict")
  if [ "$mode" = short ]; then
    out="$work/$name"
    log="$work/$name.log"
    args+=(-max_total_time="${FUZZ_SECONDS:-5}")
  else
    out="build/fuzz/long/$name"
    log="build/fuzz/long/$name.log"
    args+=(-runs="${FUZZ_RUNS:-10000000}" -max_total_time="${FUZZ_MAX_SECONDS:-0}")
  fi
  mkdir -p "$out"
  # -timeout: one input running this long is a hang; -rss_limit_mb: a leak
  # or an allocation out of bounds. No -jobs: one process on one core.
  start=$SECONDS
  if "$program" "${args[@]}" "$out" "$corpus" >"$log" 2>&1; then
    outcome=ok
  else
    outcome=FAILED
    failed=1
  fi
  # A run that failed at once has no statistics: not finding them must not
  # end the script before it says which target failed.
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)"
  cov="$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[bKM]*' "$log" | tail -1 || true)"
  echo "fuzz: $name $outcome: ${runs:-?} runs in $((SECONDS - start))s, ${cov:-no coverage line}"
  [ "$outcome" = ok ] || tail -n 60 "$log"
  ran=$((ran + 1))
done <"$list"

if [ "$ran" -eq 0 ] && [ "$failed" -eq 0 ]; then
  echo "fuzz: no target ran (asked for: ${wanted[*]})"
  exit 1
fi
exit "$failed"
