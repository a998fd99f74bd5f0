#!/usr/bin/env bash
# The Windows installer: its tables (msiinfo), then an install and an
# uninstall with Wine's msiexec in the test run's Wine prefix.
#
#   msi_test.sh PACKAGE.msi EMULATOR...
#
# Wine's icacls is a stub that changes nothing, so the data folder's access
# list is checked here only as the command the installer runs; Wine's sc
# has no qfailure, so the recovery likewise.
set -euo pipefail
msi=$1
shift
emu=("$@")
fail() { echo "FAIL: $*"; exit 1; }
# The rows of one table, tab-separated, without the three header lines and
# the carriage returns.
rows() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
has_row() {  # TABLE ROW
  rows "$1" | grep -qxF -- "$2" || { rows "$1"; fail "$1 has no row: $2"; }
}
T=$'\t'

has_row ServiceInstall "Service${T}talvoro-node${T}talvoro-node${T}16${T}2${T}1${T}${T}${T}LocalSystem${T}${T}start --config \"[CommonAppDataFolder]talvoro-node\\talvoro-node.yaml\" --status-listen 127.0.0.1:9464${T}Program${T}Compute node of the talvoro network"
# 162: stop at install and uninstall (0x2, 0x20), remove at uninstall
# (0x80); no start (0x1, 0x10): no configuration exists yet.
has_row ServiceControl "ServiceControl${T}talvoro-node${T}162${T}${T}1${T}Program"
has_row Directory "INSTALLDIR${T}ProgramFiles64Folder${T}talvoro-node"
has_row Directory "DATADIR${T}CommonAppDataFolder${T}talvoro-node"
has_row CreateFolder "DATADIR${T}DataDir"
rows File | awk -F'\t' '$1 == "TalvoroNodeExe" && $2 == "Program" && $3 == "talvoro-node.exe"' | grep -q . ||
  fail "File has no talvoro-node.exe in the program's component"
# 3122: an exe named by a property (50), deferred (0x400), as the system
# (0x800).
has_row CustomAction "OwnDataDir${T}3122${T}ICACLS_EXE${T}\"[DATADIR].\" /setowner *S-1-5-32-544 /T /C /L /Q${T}"
has_row CustomAction "ResetDataDir${T}3122${T}ICACLS_EXE${T}\"[DATADIR].\" /reset /T /C /L /Q${T}"
has_row CustomAction "RestrictDataDir${T}3122${T}ICACLS_EXE${T}\"[DATADIR].\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F${T}"
has_row CustomAction "OwnDataDirAgain${T}3122${T}ICACLS_EXE${T}\"[DATADIR].\" /setowner *S-1-5-32-544 /T /C /L /Q${T}"
has_row CustomAction "ResetDataContent${T}3122${T}ICACLS_EXE${T}\"[DATADIR]*\" /reset /T /C /L /Q${T}"
has_row CustomAction "SetIcaclsExe${T}2099${T}ICACLS_EXE${T}[SystemFolder]icacls.exe${T}"
has_row CustomAction "SetRecovery${T}3122${T}SC_EXE${T}failure talvoro-node reset= 86400 actions= restart/60000${T}"
has_row CustomAction "SetScExe${T}2099${T}SC_EXE${T}[SystemFolder]sc.exe${T}"
# The event source: the program holds its message table.
evkey='SYSTEM\CurrentControlSet\Services\EventLog\Application\talvoro-node'
# (awk -v would read the backslashes as escapes: the key goes through the
# environment; wixl ends it with a backslash, which the installer ignores.)
regval() {
  rows Registry | K="$evkey" N="$1" awk -F'\t' '$2 == 2 && ($3 == ENVIRON["K"] || $3 == ENVIRON["K"] "\\") && $4 == ENVIRON["N"] { print $5 }'
}
[ "$(regval EventMessageFile)" = '[#TalvoroNodeExe]' ] || fail "EventMessageFile: '$(regval EventMessageFile)'"
[ "$(regval TypesSupported)" = '#7' ] || fail "TypesSupported: '$(regval TypesSupported)'"
seqno() { rows InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
# The take-over in its order, after the folder exists and before the
# service is installed (so before anything could start it).
prev=$(seqno CreateFolders)
for a in OwnDataDir ResetDataDir RestrictDataDir OwnDataDirAgain ResetDataContent; do
  [ "$(seqno "$a")" -gt "$prev" ] || fail "$a is not after the step before it ($prev)"
  prev=$(seqno "$a")
done
[ "$prev" -lt "$(seqno InstallServices)" ] || fail "the data folder is taken over after the service is installed"
[ "$prev" -lt "$(seqno InstallFinalize)" ] || fail "the data folder is taken over past InstallFinalize"
[ "$(seqno SetIcaclsExe)" -lt "$(seqno OwnDataDir)" ] || fail "icacls's path is set after its use"
[ "$(seqno SetRecovery)" -gt "$(seqno InstallServices)" ] || fail "the recovery is set before the service exists"
[ "$(seqno SetScExe)" -lt "$(seqno SetRecovery)" ] || fail "sc's path is set after its use"
# A deferred action past InstallFinalize has no script to go into: Windows
# fails the whole install (error 2762).
[ "$(seqno SetRecovery)" -lt "$(seqno InstallFinalize)" ] || fail "the recovery is set past InstallFinalize"

# Install and uninstall under Wine.
prefix="${emu[1]}/prefix"
msi_w=$("${emu[@]}" winepath -w "$msi" | tr -d '\r')
field() { "${emu[@]}" sc query talvoro-node | tr -d '\r' | awk -v k="$1" '$1 == k { print $3 }'; }
state() { field STATE; }
wait_state() {  # STATE: within 60 s
  for _ in $(seq 1 300); do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.2
  done
  "${emu[@]}" sc query talvoro-node
  return 1
}
"${emu[@]}" msiexec /i "$msi_w" /qn || fail "msiexec /i: status $?"
[ -f "$prefix/drive_c/Program Files/talvoro-node/talvoro-node.exe" ] || fail "no program installed"
[ -d "$prefix/drive_c/ProgramData/talvoro-node" ] || fail "no data folder"
[ "$(state)" = 1 ] || fail "the service is not installed and stopped: state '$(state)'"
image=$("${emu[@]}" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\talvoro-node' /v ImagePath | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
case "$image" in
  *'\Program Files\talvoro-node\talvoro-node.exe'*' start --config "C:\ProgramData\talvoro-node\talvoro-node.yaml" --status-listen 127.0.0.1:9464') ;;
  *) fail "ImagePath: $image" ;;
esac
start=$("${emu[@]}" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\talvoro-node' /v Start | tr -d '\r' | awk '$1 == "Start" { print $3 }')
[ "$start" = 0x2 ] || fail "start type $start, not automatic"

msgfile=$("${emu[@]}" reg query "HKLM\\$evkey" /v EventMessageFile | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[ "$msgfile" = 'C:\Program Files\talvoro-node\talvoro-node.exe' ] || fail "the event source's message file: '$msgfile'"

# The installed node as the service, with its arguments as installed but for
# the status endpoint's port, which is the test's own (9464 may be taken on
# the machine that runs the test): Wine's sc has no config, so the service
# is made again under its name.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${emu[@]}" sc delete talvoro-node >/dev/null || fail "sc delete: status $?"
"${emu[@]}" sc create talvoro-node start= auto \
  binPath= "${image% --status-listen 127.0.0.1:9464} --status-listen 127.0.0.1:$port" >/dev/null ||
  fail "sc create: status $?"
config="$prefix/drive_c/ProgramData/talvoro-node/talvoro-node.yaml"
rm -f "$config"
"${emu[@]}" sc start talvoro-node >/dev/null || true
wait_state 1 || fail "a start without a configuration did not end"
[ "$(field WIN32_EXIT_CODE)" = 1066 ] && [ "$(field SERVICE_EXIT_CODE)" = 1 ] ||
  fail "without a configuration: WIN32_EXIT_CODE $(field WIN32_EXIT_CODE), SERVICE_EXIT_CODE $(field SERVICE_EXIT_CODE); want 1066 and 1"
# Port 9 of the loopback: no server, so the node logs its failed dial and
# tries again every 5 s.
printf 'node:\n    apiUrl: http://127.0.0.1:9\n    nodeId: n1\n    nodeKey: k1\n' >"$config"
"${emu[@]}" sc start talvoro-node >/dev/null || fail "sc start: status $?"
wait_state 4 || fail "the node never ran"
# The owner's page, at once.
page=""
for _ in $(seq 1 100); do
  page=$(curl -sf --max-time 5 "http://127.0.0.1:$port/" || true)
  [ -n "$page" ] && break
  sleep 0.2
done
grep -q '<script src="/owner.js"' <<<"$page" || fail "the service serves no owner's page on 127.0.0.1:$port"
"${emu[@]}" sc stop talvoro-node >/dev/null || fail "sc stop: status $?"
wait_state 1 || fail "the node did not stop"
[ "$(field WIN32_EXIT_CODE)" = 0 ] && [ "$(field SERVICE_EXIT_CODE)" = 0 ] ||
  fail "after sc stop: WIN32_EXIT_CODE $(field WIN32_EXIT_CODE), SERVICE_EXIT_CODE $(field SERVICE_EXIT_CODE); want 0 and 0"

# A flag error (the service's arguments edited wrongly) stops it with the
# flag parser's status 2, rather than as a crash that the recovery would
# restart.
"${emu[@]}" sc create talvoro-node-flags binPath= "\"C:\\Program Files\\talvoro-node\\talvoro-node.exe\" start --no-such-flag" >/dev/null
"${emu[@]}" sc start talvoro-node-flags >/dev/null || true
for _ in $(seq 1 300); do
  q=$("${emu[@]}" sc query talvoro-node-flags | tr -d '\r')
  [ "$(awk '$1 == "STATE" { print $3 }' <<<"$q")" = 1 ] && break
  sleep 0.2
done
"${emu[@]}" sc delete talvoro-node-flags >/dev/null || true
[ "$(awk '$1 == "WIN32_EXIT_CODE" { print $3 }' <<<"$q")" = 1066 ] &&
  [ "$(awk '$1 == "SERVICE_EXIT_CODE" { print $3 }' <<<"$q")" = 2 ] || { echo "$q"; fail "a flag error did not stop the service with 2"; }

# What the node wrote stays on uninstall; the program and the service go.
"${emu[@]}" msiexec /x "$msi_w" /qn || fail "msiexec /x: status $?"
[ ! -e "$prefix/drive_c/Program Files/talvoro-node/talvoro-node.exe" ] || fail "the program stayed"
[ -z "$(state)" ] || fail "the service stayed: state $(state)"
[ -f "$prefix/drive_c/ProgramData/talvoro-node/talvoro-node.yaml" ] || fail "the configuration went"
echo "tables as written; installed, service registered and not started; node: error 1 without a configuration, running and stopped with 0 with one; uninstalled, configuration kept"
