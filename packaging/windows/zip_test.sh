#!/usr/bin/env bash
# The Windows archive: one folder named like the archive, holding the
# program, README.md and the licence of the program and of each library in
# it; and the program taken from it runs (its usage text, under Wine).
#
#   zip_test.sh ARCHIVE.zip EMULATOR...
set -euo pipefail
zip=$1
shift
emu=("$@")
fail() { echo "FAIL: $*"; exit 1; }

name=$(basename "$zip" .zip)
listing=$(unzip -Z1 "$zip" | sort)
expected=$(printf '%s\n' "$name/" "$name/README.md" "$name/licences/" \
  "$name/licences/"{boost,curl,gcc-runtime,libyaml,mingw-w64-runtime,nlohmann-json,openssl,sqlite3,talvoro-node,tl-expected,utf8proc}.txt \
  "$name/talvoro-node.exe" | sort)
[ "$listing" = "$expected" ] || { diff <(echo "$expected") <(echo "$listing") || true; fail "the archive's files differ"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
for f in "$work/$name"/licences/*.txt; do
  [ -s "$f" ] || fail "$(basename "$f") is empty"
done
grep -q "OpenSSL" "$work/$name/licences/openssl.txt" || fail "openssl.txt is not OpenSSL's licence"
# Stripped: no symbol table left.
if x86_64-w64-mingw32-objdump -t "$work/$name/talvoro-node.exe" | grep -q '\.text'; then
  fail "talvoro-node.exe still carries its symbols"
fi
status=0
out=$("${emu[@]}" "$work/$name/talvoro-node.exe" 2>&1) || status=$?
[ "$status" = 1 ] || fail "talvoro-node.exe without a command ended with $status, not 1: $out"
grep -q "^usage: talvoro-node <register|start" <<<"$out" || fail "no usage text from the archive's program: $out"
echo "ok: $name.zip"
