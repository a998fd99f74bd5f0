#!/usr/bin/env bash
# security.no_secret_in_output of the Windows build: lists the build's tests
# with the Unix ctest, then runs output_record (a Windows program, through the
# emulator) on that listing.
#
#   secrets_check.sh CTEST BUILD_DIR EMULATOR... OUTPUT_RECORD.exe
set -euo pipefail
ctest=$1 build_dir=$2
shift 2
listing="$build_dir/test-listing.json"
if ! "$ctest" --test-dir "$build_dir" --show-only=json-v1 >"$listing"; then
  echo "$ctest --test-dir $build_dir --show-only=json-v1 failed"
  exit 1
fi
exec "$@" secrets-listing "$listing"
