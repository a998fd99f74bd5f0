# check_deb DEB ARCH: what every build's talvoro-node package must hold,
# whatever the architecture (source it; it needs fail()): the architecture,
# the library dependencies dpkg-shlibdeps found in the binary, the files,
# a stripped program for ARCH, and no lintian error or warning (the README
# says which notes stay).
check_deb() {
    local deb=$1 arch=$2
    local got depends names contents lint
    got=$(dpkg-deb -f "$deb" Architecture)
    [ "$got" = "$arch" ] || fail "$deb: Architecture $got, not $arch"
    depends=$(dpkg-deb -f "$deb" Depends)
    names=$(sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<<"$depends")
    for name in libc6 libstdc++6 libcurl4 libssl3 libyaml-0-2 libutf8proc2 adduser; do
        grep -qxF "$name" <<<"$names" || fail "Depends lacks $name: $depends"
    done
    # Exactly these files, with these modes, on every architecture.
    contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }')
    local want="-rwxr-xr-x ./usr/bin/talvoro-node
-rw-r--r-- ./usr/lib/systemd/system/talvoro-node.service
-rwxr-xr-x ./usr/libexec/talvoro-node/stop-jobs
-rw-r--r-- ./usr/share/doc/talvoro-node/README.md
-rw-r--r-- ./usr/share/doc/talvoro-node/changelog.gz
-rw-r--r-- ./usr/share/doc/talvoro-node/copyright
-rw-r--r-- ./usr/share/man/man1/talvoro-node.1.gz"
    [ "$contents" = "$want" ] || fail "package files differ from the expected ones:
$(diff <(echo "$want") <(echo "$contents") || true)"
    # The program is for the package's architecture, and stripped.
    local x machine
    x=$(mktemp -d "${TMPDIR:-/tmp}/talvoro-deb-check.XXXXXX")
    dpkg-deb -x "$deb" "$x"
    machine=$(file -b "$x/usr/bin/talvoro-node")
    rm -rf "$x"
    case "$arch:$machine" in
        amd64:*x86-64*stripped* | arm64:*"ARM aarch64"*stripped*) ;;
        *) fail "usr/bin/talvoro-node is not a stripped $arch program: $machine" ;;
    esac
    case "$machine" in *"not stripped"*) fail "usr/bin/talvoro-node is not stripped" ;; esac

    command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh --matrix)"
    lint=$(lintian --no-cfg "$deb" 2>&1) || true
    if grep -E '^[EW]: ' <<<"$lint"; then fail "lintian reports errors or warnings (above)"; fi
}
