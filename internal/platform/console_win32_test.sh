#!/usr/bin/env bash
# The console's code page after the program ends (ConsoleWin32Test), on a
# terminal: Wine gives a Windows program a console only when it starts on
# one, so the test runs under script(1), which gives it a pseudo-terminal.
#
#   console_win32_test.sh EMULATOR... platform_win32_test.exe
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
cmd=$(printf '%q ' "$@" --gtest_filter=ConsoleWin32Test.*)
status=0
TALVORO_CONSOLE_TEST=1 script -qec "$cmd" "$out" </dev/null >/dev/null 2>&1 || status=$?
# The terminal's record, without its control sequences.
text=$(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$out")
# With TALVORO_CONSOLE_TEST set the test fails rather than skips without a
# console; its OK line shows it ran.
if [ "$status" -ne 0 ] || ! grep -q 'OK.*ConsoleWin32Test.CodePageComesBackHoweverTheProgramEnds' <<<"$text"; then
  echo "status $status:"; echo "$text"; exit 1
fi
echo "the code page came back after each ending"
