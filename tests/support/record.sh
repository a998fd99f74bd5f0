# Shell side of the suite's output record (tests/support/secrets.h), for the
# script tests: source it, then
#
#   record_secret "node key" "$key"          a secret the check must not find
#   record_output "talvoro-node stderr" FILE  what a program printed
#
# Both do nothing when TALVORO_TEST_OUTPUT_DIR is not set.

_record_file() {
  printf '%s/%s.%d%s' "$TALVORO_TEST_OUTPUT_DIR" "$(basename "$0" .sh)" "$$" "$1"
}

record_secret() {
  [ -n "${TALVORO_TEST_OUTPUT_DIR:-}" ] && [ ${#2} -ge 8 ] || return 0
  mkdir -p "$TALVORO_TEST_OUTPUT_DIR"
  printf '%s\t%s\n' "$1" "$(printf '%s' "$2" | od -An -tx1 -v | tr -d ' \n')" \
    >>"$(_record_file .secrets)"
}

record_output() {
  [ -n "${TALVORO_TEST_OUTPUT_DIR:-}" ] && [ -s "$2" ] || return 0
  mkdir -p "$TALVORO_TEST_OUTPUT_DIR"
  { printf '=== %s: %s\n' "$(basename "$0" .sh)" "$1"; cat "$2"; echo; } >>"$(_record_file .out)"
}
