#!/usr/bin/env bash
# Builds the libraries of the Windows program (preset windows) from Debian's
# own source packages, as static MinGW-w64 libraries, into a prefix outside
# the clone:
#
#   ${XDG_CACHE_HOME:-~/.cache}/talvoro/windows-deps/<key>
#
# The key is made from the versions of the source packages (the newest the
# archive offers in full; the downloads are kept in .../sources, so a later
# run fetches nothing new) and from this script's and the toolchain file's
# content, so a prefix is reused while they stay the same, and a new one is
# made beside it when any of them changes. Each library is first built into
# a stage of its own (.../lib/<name>-<hash of its version and recipe>), kept
# once complete, so a run that failed half-way or a change to one library's
# recipe builds only what is missing; the prefix is assembled from the
# stages. A stage or prefix appears only when complete: it is built under
# another name and renamed at the end.
#
# Cold, OpenSSL takes most of the time: 38 minutes on this project's
# two-core machine while several other builds ran on it (load 12 to 15);
# curl 11 minutes there.
#
#   scripts/windows-deps.sh                  builds the prefix unless it exists
#   scripts/windows-deps.sh --print-prefix   prints the path of the prefix the
#                                            last run of this script (as it
#                                            is now) built or found; builds
#                                            nothing (cmake/windows-deps.cmake
#                                            asks)
#
# Needs a deb-src entry for the machine's archive (scripts/install-deps.sh
# --windows writes one), the MinGW-w64 compilers, dpkg-dev, cmake and ninja.
# No download from anywhere but the package registry: `apt-get source`.
#
# What goes in, and why:
#   openssl     TLS of the control channel and of libcurl (the same
#               certificate checks as on Linux; the roots come from the
#               Windows certificate store). Lean: no engines, modules, DSO,
#               legacy provider, apps, tests or documentation.
#   curl        HTTP(S) only (other protocols off), on OpenSSL; no optional
#               library (psl, brotli, zstd, nghttp2, idn2, rtmp, ssh2, LDAP,
#               zlib).
#   libyaml     the configuration file
#   utf8proc    text width and normalisation (internal/format)
#   sqlite3     the usage history (internal/history): the amalgamation,
#               sqlite3.c, generated from the source tree by its own build
#               (native tools and tclsh) and compiled alone, threadsafe, no
#               loadable extensions
#   googletest  GoogleTest and GoogleMock for the test programs
# and an include directory with links to the installed header-only
# libraries only (never /usr/include as a whole): nlohmann JSON, tl::expected,
# Boost (Beast/Asio).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
toolchain="$root/cmake/mingw-w64.toolchain.cmake"
triplet=x86_64-w64-mingw32
sources=(openssl curl libyaml utf8proc sqlite3 googletest)
headers=(nlohmann tl boost)

print_only=0
case "${1:-}" in
  "") ;;
  --print-prefix) print_only=1 ;;
  *)
    echo "usage: windows-deps.sh [--print-prefix]" >&2
    exit 2 ;;
esac

cache="${XDG_CACHE_HOME:-$HOME/.cache}/talvoro/windows-deps"
# What this script and the toolchain file build; the key adds the versions.
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)
# The prefix the last run of this recipe built or found current; what
# --print-prefix reports.
pointer="$cache/current-$recipe"

if [ "$print_only" = 1 ]; then
  if [ ! -f "$pointer" ] || [ ! -e "$(cat "$pointer")/manifest" ]; then
    echo "windows-deps: the Windows libraries are not built: run scripts/install-deps.sh --windows" >&2
    exit 1
  fi
  cat "$pointer"
  exit 0
fi

# Every version of a source package that the deb-src entries offer, newest
# first.
source_versions() {
  local v sorted=() i
  while read -r v; do
    # Insertion in Debian's version order.
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      [ "$v" = "${sorted[i]}" ] && continue 2
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

# fetch NAME: downloads the newest offered version of the source package
# that the archive holds in full (an index can name a version whose files
# have not reached the mirror yet) into $cache/sources/NAME, where later runs
# find it; sets version[NAME].
declare -A version
fetch() {
  local name=$1 v
  mkdir -p "$cache/sources/$name"
  local offered
  offered=$(source_versions "$name")
  if [ -z "$offered" ]; then
    echo "windows-deps: no source package $name: is there a deb-src entry? (scripts/install-deps.sh --windows writes one)" >&2
    return 1
  fi
  for v in $offered; do
    if (cd "$cache/sources/$name" && apt-get source --download-only -qq "$name=$v" >fetch.log 2>&1); then
      version[$name]=$v
      return 0
    fi
    echo "windows-deps: $name $v cannot be fetched; trying an older version" >&2
  done
  cat "$cache/sources/$name/fetch.log" >&2
  echo "windows-deps: no version of $name could be fetched" >&2
  return 1
}

mkdir -p "$cache"
fetch_start=$SECONDS
manifest=""
for s in "${sources[@]}"; do
  fetch "$s"
  manifest+="$s ${version[$s]}"$'\n'
done
fetch_seconds=$((SECONDS - fetch_start))
key=$( { printf '%s' "$manifest"; echo "$recipe"; } | sha256sum | cut -c1-16)
prefix="$cache/$key"

if [ -e "$prefix/manifest" ]; then
  echo "$prefix" >"$pointer"
  echo "windows-deps: $prefix is up to date"
  exit 0
fi

for tool in "$triplet-gcc-posix" "$triplet-g++-posix" dpkg-source cmake ninja make; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-deps: $tool is missing: run scripts/install-deps.sh --windows" >&2
    exit 1
  fi
done

jobs=$(nproc)
export CC="$triplet-gcc-posix" CXX="$triplet-g++-posix"
export AR="$triplet-gcc-ar-posix" RANLIB="$triplet-gcc-ranlib-posix"
# Only the stages' own pkg-config files, never the build machine's.
export PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH=""

# Every library is built into a stage of its own,
#   $cache/lib/<name>-<hash of its version, its build function, the
#   toolchain file and the stage it builds on>,
# kept once complete: a run that failed half-way, or a change to another
# library's recipe, builds only what is missing.
stage_dir() {
  local name=$1 deps="" hash
  if [ "$name" = curl ]; then deps=$(stage_dir openssl); fi
  hash=$( { echo "${version[$name]}"; declare -f "build_$name" unpack; cat "$toolchain";
            echo "$deps"; } | sha256sum | cut -c1-16)
  echo "$cache/lib/$name-$hash"
}

# unpack NAME: unpacks the fetched source package with Debian's patches
# applied into $work; prints the directory.
unpack() {
  local name=$1 v=${version[$1]}
  # The .dsc's name has the version without its epoch.
  dpkg-source -x --no-check "$cache/sources/$name/${name}_${v#*:}.dsc" \
    "$work/$name" >/dev/null
  echo "$work/$name"
}

# Each build_NAME installs into $out, its stage under construction.
build_openssl() {
  local src
  src=$(unpack openssl)
  cd "$src"
  # mingw64: the 64-bit MinGW target; static libraries only.
  ./Configure mingw64 --prefix="$out" --libdir=lib --openssldir=/nonexistent \
    no-shared no-tests no-engine no-module no-dso no-legacy \
    no-capieng no-ssl3 no-weak-ssl-ciphers \
    >configure.log 2>&1 || { cat configure.log; return 1; }
  make -j"$jobs" build_libs >build.log 2>&1 || { tail -50 build.log; return 1; }
  make install_dev >install.log 2>&1 || { tail -50 install.log; return 1; }
}

build_curl() {
  local src openssl
  openssl=$(stage_dir openssl)
  src=$(unpack curl)
  cd "$src"
  [ -x configure ] || autoreconf -fi >/dev/null 2>&1
  # What a static OpenSSL needs from Windows, for configure's link checks.
  PKG_CONFIG_LIBDIR="$openssl/lib/pkgconfig" LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
  ./configure --host="$triplet" --prefix="$out" --disable-shared --enable-static \
    --with-openssl="$openssl" --with-ca-fallback=no --without-ca-bundle --without-ca-path \
    --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-nghttp3 \
    --without-ngtcp2 --without-libidn2 --without-librtmp --without-libssh2 --without-libssh \
    --without-zlib --without-winidn --disable-ldap --disable-ldaps \
    --disable-dict --disable-file --disable-ftp --disable-gopher --disable-imap --disable-mqtt \
    --disable-pop3 --disable-rtsp --disable-smb --disable-smtp --disable-telnet --disable-tftp \
    --disable-manual --disable-docs --disable-ntlm --disable-kerberos-auth \
    --enable-http --enable-proxy --enable-ipv6 \
    >configure.log 2>&1 || { tail -60 configure.log; return 1; }
  # CURLSSLOPT_NATIVE_CA (the roots of the Windows certificate store loaded
  # into OpenSSL) needs the Windows crypto API found.
  if ! grep -q '^#define USE_WIN32_CRYPTO 1' lib/curl_config.h; then
    echo "windows-deps: curl's configure did not find the Windows crypto API (CURLSSLOPT_NATIVE_CA)" >&2
    return 1
  fi
  make -j"$jobs" -C lib >build.log 2>&1 || { tail -50 build.log; return 1; }
  { make -C lib install && make -C include install && make install-pkgconfigDATA; } \
    >install.log 2>&1 || { tail -50 install.log; return 1; }
}

build_libyaml() {
  local src
  src=$(unpack libyaml)
  cd "$src"
  [ -x configure ] || autoreconf -fi >/dev/null 2>&1
  ./configure --host="$triplet" --prefix="$out" --disable-shared --enable-static \
    CPPFLAGS=-DYAML_DECLARE_STATIC >configure.log 2>&1 || { tail -40 configure.log; return 1; }
  make -j"$jobs" -C src >build.log 2>&1 || { tail -50 build.log; return 1; }
  make -C src install >install.log 2>&1 || { tail -50 install.log; return 1; }
  mkdir -p "$out/include" "$out/lib/pkgconfig"
  cp include/yaml.h "$out/include/"
  # yaml.h declares its functions dllimport unless told the library is
  # static.
  cat >"$out/lib/pkgconfig/yaml-0.1.pc" <<EOF
prefix=$out
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: LibYAML
Description: Library to parse and emit YAML (static, MinGW-w64)
Version: ${version[libyaml]%%-*}
Libs: -L\${libdir} -lyaml
Cflags: -I\${includedir} -DYAML_DECLARE_STATIC
EOF
}

build_utf8proc() {
  local src
  src=$(unpack utf8proc)
  cd "$src"
  mkdir -p "$out/include" "$out/lib/pkgconfig"
  # One source file (it includes its data tables); built directly.
  "$CC" -O2 -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o
  "$AR" rcs "$out/lib/libutf8proc.a" utf8proc.o
  cp utf8proc.h "$out/include/"
  # utf8proc.h declares its functions dllimport unless told the library is
  # static.
  cat >"$out/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$out
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: UTF8 processing (static, MinGW-w64)
Version: ${version[utf8proc]%%-*}
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF
}

build_sqlite3() {
  local src
  src=$(unpack sqlite3)
  mkdir -p "$src/native" "$out/include" "$out/lib/pkgconfig"
  # The amalgamation is made by the build machine's tools: a native
  # configure, and only its sqlite3.c target.
  (cd "$src/native" && env -u CC -u CXX -u AR -u RANLIB ../configure --disable-tcl \
      >configure.log 2>&1 && env -u CC -u CXX -u AR -u RANLIB make sqlite3.c >make.log 2>&1) ||
    { tail -40 "$src/native/configure.log" "$src/native/make.log" 2>/dev/null; return 1; }
  cd "$src/native"
  "$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
    -c sqlite3.c -o sqlite3.o
  "$AR" rcs "$out/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$out/include/"
  cat >"$out/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$out
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine (static, MinGW-w64)
Version: ${version[sqlite3]%%-*}
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

build_googletest() {
  local src
  src=$(unpack googletest)
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DCMAKE_CXX_STANDARD=20 \
    >"$src/configure.log" 2>&1 || { tail -40 "$src/configure.log"; return 1; }
  cmake --build "$src/build" -j "$jobs" >"$src/build.log" 2>&1 || { tail -50 "$src/build.log"; return 1; }
  cmake --install "$src/build" >"$src/install.log" 2>&1 || { tail -50 "$src/install.log"; return 1; }
}

timings=()
# build NAME: builds the library's stage unless it is there.
build() {
  local name=$1 start=$SECONDS stage
  stage=$(stage_dir "$name")
  if [ -e "$stage/.complete" ]; then
    echo "--- windows-deps: $name (built before)"
    return 0
  fi
  echo "--- windows-deps: $name"
  work=$(mktemp -d "$cache/.work.XXXXXX")
  out="$stage.tmp"
  rm -rf "$out"
  mkdir -p "$out"
  if ! (set -e; "build_$name"); then
    rm -rf "$work"
    echo "windows-deps: building $name failed" >&2
    exit 1
  fi
  rm -rf "$work"
  # The pkg-config and CMake files name the directory they were built in.
  grep -rlI "$out" "$out" 2>/dev/null | xargs -r sed -i "s|$out|$stage|g"
  touch "$out/.complete"
  rm -rf "$stage"
  mv "$out" "$stage"
  timings+=("$(printf '%-12s %4d s' "$name" $((SECONDS - start)))")
}

start=$SECONDS
mkdir -p "$cache/lib"
echo "windows-deps: building $prefix (sources fetched in $fetch_seconds s)"
printf '%s' "$manifest" | sed 's/^/  /'
# The quick ones first.
for s in utf8proc libyaml sqlite3 googletest openssl curl; do
  build "$s"
done

# The prefix: every stage copied in, the header links beside them.
out="$cache/.prefix-$key.tmp"
rm -rf "$out"
mkdir -p "$out/include"
for s in "${sources[@]}"; do
  cp -a "$(stage_dir "$s")/." "$out/"
  rm -f "$out/.complete"
done
find "$out/lib" -name '*.la' -delete
for h in "${headers[@]}"; do
  if [ ! -d "/usr/include/$h" ]; then
    echo "windows-deps: /usr/include/$h is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
  ln -s "/usr/include/$h" "$out/include/$h"
done
# The stages' paths in the pkg-config and CMake files become the prefix's.
for s in "${sources[@]}"; do
  stage=$(stage_dir "$s")
  grep -rlI "$stage" "$out/lib" 2>/dev/null | xargs -r sed -i "s|$stage|$prefix|g"
done
printf '%s' "$manifest" >"$out/manifest"
rm -rf "$prefix"
mv "$out" "$prefix"
echo "$prefix" >"$pointer"
[ ${#timings[@]} -eq 0 ] || printf '  %s\n' "${timings[@]}"
echo "windows-deps: $prefix ready in $((SECONDS - start)) s"
