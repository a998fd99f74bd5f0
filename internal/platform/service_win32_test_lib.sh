# Shared by the service tests under Wine's service manager
# (service_win32_test.sh, service_owner_win32_test.sh), sourced after they
# set emu, the emulator's command line.

# A Linux path as the Windows programs name it.
winpath() { "${emu[@]}" winepath -w "$1" | tr -d '\r'; }
# The value of one field of `sc query NAME` (STATE's number, the exit codes).
field() { "${emu[@]}" sc query "$1" | tr -d '\r' | awk -v k="$2" '$1 == k { print $3 }'; }
wait_state() {  # NAME STATE: within 60 s
  for _ in $(seq 1 300); do
    [ "$(field "$1" STATE)" = "$2" ] && return 0
    sleep 0.2
  done
  "${emu[@]}" sc query "$1"
  return 1
}
