#!/usr/bin/env bash
# Cross-builds the Windows programs on Debian: installs MinGW-w64 and Wine, builds the libraries
# the tool links from Debian's source packages as static libraries (once; reused while the
# source package versions stay the same), then the statically linked PelkoPatchingTool.exe,
# pelko-verify-package.exe and the test executables, and packs
# dist/PelkoPatchingTool-<version>-win64.zip (the executables, the README, the operator's manual, the
# licence notices).
#
#   scripts/build-windows.sh             everything above, in build-windows/
#   scripts/build-windows.sh --deps-only only the libraries (prints the prefix they are in)
#   scripts/build-windows.sh --no-tests  the libraries, the programs and the zip, no test executables
#
# PELKO_WIN_CACHE   where the libraries and their sources are kept (default ~/.cache/pelko-win)
# PELKO_WIN_BUILD   the build folder of the Windows programs (default build-windows)
# PELKO_WIN_JOBS    parallel compile jobs (default 2)
# PELKO_WIN_CACHED_ONLY  when set, exit with code 3 instead of building the long libraries
#                   (curl, OpenSSL, RE2, simdjson, fmt, GoogleTest) that are not cached yet
# PELKO_SIGN_*      the publisher's code-signing certificate: when set, both executables are
#                   Authenticode-signed before they are packed (scripts/sign-windows.sh lists the
#                   settings); without it they stay unsigned and the build says so
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

cache=${PELKO_WIN_CACHE:-$HOME/.cache/pelko-win}
build_dir=${PELKO_WIN_BUILD:-build-windows}
jobs=${PELKO_WIN_JOBS:-2}
triplet=x86_64-w64-mingw32
toolchain=$repo/cmake/mingw-w64.cmake
# Raise when a recipe below changes, so cached libraries built the old way are not reused.
recipe=1

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nbuild-windows: FAILED: %s\n' "$*" >&2; exit 1; }

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# Wine and MinGW-w64 from Debian; dpkg-dev unpacks the source packages.
install_packages() {
  local packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
    wine wine64 cmake ninja-build make perl python3 python3-six unicode-data pkg-config dpkg-dev zip unzip ca-certificates
    osslsigncode
  )
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get source needs a deb-src entry for the running release; Debian's images ship only deb.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then return 0; fi
  step "Adding deb-src entries for the running Debian release"
  local deb822=/etc/apt/sources.list.d/debian.sources
  local target=/etc/apt/sources.list.d/pelko-deb-src.sources
  if [ -f "$deb822" ]; then
    sed 's/^Types:.*/Types: deb-src/' "$deb822" | "${as_root[@]}" tee "$target" >/dev/null
  elif [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${as_root[@]}" tee /etc/apt/sources.list.d/pelko-deb-src.list >/dev/null
  else
    # The source entries are derived from the machine's own; a host this script chose itself
    # could be one the machine is not meant to reach.
    fail "no apt source to derive a deb-src entry from (neither $deb822 nor a 'deb' line in /etc/apt/sources.list); add a deb-src entry for the running release and run again"
  fi
  "${as_root[@]}" apt-get update -qq
}

# The .dsc name apt-get source would fetch for source package $1 ("curl_7.88.1-10+deb12u15.dsc").
source_dsc() {
  apt-get source --print-uris -qq "$1" 2>/dev/null | grep -o "'[^']*\.dsc'" | tr -d "'" | sed 's|.*/||' | head -n 1
}

sources=(zlib curl openssl re2 simdjson fmtlib googletest cpp-httplib)

install_packages
ensure_deb_src

step "Finding the source package versions"
declare -A dsc
for s in "${sources[@]}"; do
  dsc[$s]=$(source_dsc "$s")
  [ -n "${dsc[$s]}" ] || fail "no source package $s (is there a deb-src entry?)"
  echo "  ${dsc[$s]}"
done
compiler=$($triplet-g++-posix -dumpfullversion)
key=$( (printf '%s\n' "${dsc[@]}" | sort; echo "recipe $recipe gcc $compiler"; cat "$toolchain") | sha256sum | cut -c1-16)
prefix=$cache/$key/prefix
src_root=$cache/$key/src
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$src_root"
export PELKO_WIN_PREFIX=$prefix

# Unpacks source package $1 (with Debian's patches applied) and prints its folder.
unpack() {
  local name=$1 dir
  dir=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name "${name}-*" | head -n 1)
  if [ -z "$dir" ]; then
    # The newest version first; a mirror that lacks it (security updates live elsewhere) gets
    # the next one the package lists know.
    local version fetched=""
    for version in "" $(apt-cache showsrc --only-source "$name" | sed -n 's/^Version: //p'); do
      if (cd "$src_root" && apt-get source -qq "$name${version:+=$version}" >/dev/null 2>&1); then
        fetched=yes
        break
      fi
    done
    [ -n "$fetched" ] || fail "apt-get source $name"
    dir=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name "${name}-*" | head -n 1)
  fi
  [ -n "$dir" ] || fail "source of $name not unpacked"
  echo "$dir"
}

cmake_lib() {  # source folder, build folder, extra cmake arguments...
  local srcdir=$1 bdir=$2
  shift 2
  cmake -S "$srcdir" -B "$bdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >/dev/null
  nice cmake --build "$bdir" -j "$jobs" >/dev/null
  cmake --install "$bdir" >/dev/null
}

built() { [ -f "$prefix/.built-$1" ]; }
mark() { touch "$prefix/.built-$1"; }

# Every library's licence text goes into the zip beside the executable.
notice() {  # library name, licence file
  mkdir -p "$prefix/licenses"
  cp "$2" "$prefix/licenses/$1.txt"
}

build_zlib() {
  # zlib itself comes from libz-mingw-w64-dev; its source gives the licence notice.
  built zlib && return 0
  step "zlib (libz-mingw-w64-dev)"
  local dir
  dir=$(unpack zlib)
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
Name: zlib
Description: zlib from libz-mingw-w64-dev
Version: 1.2
Libs: /usr/$triplet/lib/libz.a
Cflags: -I/usr/$triplet/include
EOF
  # What earlier versions of this script built beside it, which nothing links any more.
  rm -rf "$prefix/lib/libminizip.a" "$prefix/lib/pkgconfig/minizip.pc" "$prefix/include/minizip" \
    "$prefix/licenses/zlib-and-minizip.txt"
  notice zlib "$dir/debian/copyright"
  mark zlib
}

build_curl() {
  built curl && return 0
  step "curl (Schannel, the Windows certificate store)"
  local dir
  dir=$(unpack curl)
  cmake_lib "$dir" "$cache/$key/build/curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON \
    -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
    -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TFTP=ON \
    -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_SMTP=ON \
    -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_FILE=ON
  notice curl "$dir/COPYING"
  mark curl
}

build_openssl() {
  built openssl && return 0
  step "OpenSSL's libcrypto (digests and signing)"
  local dir
  dir=$(unpack openssl)
  # Only libcrypto: TLS is Windows' own, so libssl, the programs and the algorithms the tool
  # never meets are left out, which keeps this, the longest build, short.
  (
    cd "$dir"
    [ -f Makefile ] && make clean >/dev/null 2>&1 || true
    ./Configure mingw64 no-shared no-tests no-engine no-dso no-module no-legacy no-ui-console \
      no-aria no-bf no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-sm2 no-sm3 no-sm4 \
      no-whirlpool no-srp no-ts no-ct no-ocsp no-cms no-comp no-siphash \
      --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib CC=gcc-posix CXX=g++-posix >/dev/null
    nice make -j "$jobs" build_generated >/dev/null
    nice make -j "$jobs" libcrypto.a >/dev/null
    cp libcrypto.a "$prefix/lib/"
    mkdir -p "$prefix/include/openssl"
    cp include/openssl/*.h "$prefix/include/openssl/"
  )
  cat >"$prefix/lib/pkgconfig/openssl.pc" <<EOF
Name: OpenSSL
Description: OpenSSL's libcrypto
Version: 3
Libs: -L$prefix/lib -lcrypto -lws2_32 -lgdi32 -lcrypt32 -luser32 -ladvapi32 -lbcrypt
Cflags: -I$prefix/include
EOF
  notice openssl "$dir/LICENSE.txt"
  mark openssl
}

build_re2() {
  built re2 && return 0
  step "RE2"
  local dir
  dir=$(unpack re2)
  # The Debian source leaves out the generated tables; Debian's build makes them from unicode-data.
  (
    cd "$dir"
    [ -f re2/perl_groups.cc ] || { perl re2/make_perl_groups.pl >re2/tables.tmp && mv re2/tables.tmp re2/perl_groups.cc; }
    for table in casefold groups; do
      [ -f "re2/unicode_$table.cc" ] ||
        { python3 "re2/make_unicode_$table.py" >re2/tables.tmp && mv re2/tables.tmp "re2/unicode_$table.cc"; }
    done
  )
  cmake_lib "$dir" "$cache/$key/build/re2" -DRE2_BUILD_TESTING=OFF
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
Name: re2
Description: RE2 regular expressions
Version: 0
Libs: -L$prefix/lib -lre2
Cflags: -I$prefix/include
EOF
  notice re2 "$dir/LICENSE"
  mark re2
}

build_simdjson() {
  built simdjson && return 0
  step "simdjson"
  local dir
  dir=$(unpack simdjson)
  cmake_lib "$dir" "$cache/$key/build/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
  notice simdjson "$dir/LICENSE"
  mark simdjson
}

build_fmt() {
  built fmt && return 0
  step "fmt"
  local dir
  dir=$(unpack fmtlib)
  cmake_lib "$dir" "$cache/$key/build/fmt" -DFMT_TEST=OFF -DFMT_DOC=OFF
  notice fmt "$dir/LICENSE.rst"
  mark fmt
}

# libdeflate joined after the other libraries were first built: it is keyed by its own .dsc
# name (a marker in the prefix) instead of the shared key, so adding it, or a new libdeflate
# version, rebuilds libdeflate alone and never the hour of libraries beside it.
build_libdeflate() {
  local ldsc
  ldsc=$(source_dsc libdeflate)
  [ -n "$ldsc" ] || fail "no source package libdeflate (is there a deb-src entry?)"
  built "libdeflate-$ldsc" && return 0
  step "libdeflate ($ldsc)"
  local dir out
  dir=$(unpack libdeflate)
  out=$cache/$key/build/libdeflate
  rm -rf "$out" && mkdir -p "$out"
  # The library's own Makefile names a MinGW static library libdeflatestatic.lib; the sources
  # it compiles for x86 are these, with its flags.
  local f
  for f in "$dir"/lib/*.c "$dir"/lib/x86/*.c; do
    nice $triplet-gcc-posix -O2 -fomit-frame-pointer -std=c99 -D_ANSI_SOURCE -I"$dir" -c "$f" \
      -o "$out/$(basename "$(dirname "$f")")_$(basename "${f%.c}").o"
  done
  rm -f "$prefix/lib/libdeflate.a"
  $triplet-gcc-ar-posix rcs "$prefix/lib/libdeflate.a" "$out"/*.o
  cp "$dir/libdeflate.h" "$prefix/include/"
  local version
  version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$dir/libdeflate.h")
  cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<EOF
Name: libdeflate
Description: DEFLATE compression
Version: $version
Libs: -L$prefix/lib -ldeflate
Cflags: -I$prefix/include
EOF
  notice libdeflate "$dir/COPYING"
  rm -f "$prefix"/.built-libdeflate-*
  mark "libdeflate-$ldsc"
}

build_test_libs() {
  # GoogleTest and cpp-httplib build the test executables only; they are not in the zip.
  if ! built googletest; then
    step "GoogleTest"
    local dir
    dir=$(unpack googletest)
    cmake_lib "$dir" "$cache/$key/build/googletest" -Dgtest_disable_pthreads=OFF
    mark googletest
  fi
  # The test server speaks TLS through cpp-httplib, which needs OpenSSL's libssl; the tool does
  # not (its TLS is the system's). It is made in the tree build_openssl configured and left.
  if ! built libssl; then
    step "OpenSSL's libssl (the test server's TLS)"
    local dir
    dir=$(unpack openssl)
    [ -f "$dir/Makefile" ] || fail "OpenSSL's build tree in $dir is gone; remove $prefix/.built-openssl"
    (cd "$dir" && nice make -j "$jobs" libssl.a >/dev/null && cp libssl.a "$prefix/lib/")
    mark libssl
  fi
  if ! built httplib; then
    step "cpp-httplib (header only)"
    local dir
    dir=$(unpack cpp-httplib)
    cp "$dir/httplib.h" "$prefix/include/"
    mark httplib
  fi
  local version
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
Name: cpp-httplib
Description: header-only HTTP server and client, with TLS
Version: $version
Libs: -L$prefix/lib -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -luser32 -ladvapi32 -lbcrypt
Cflags: -I$prefix/include -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF
}

step "Libraries for Windows in $prefix"
if [ -n "${PELKO_WIN_CACHED_ONLY:-}" ]; then
  for lib in fmt simdjson re2 curl openssl googletest; do
    if ! built "$lib"; then
      echo "build-windows: $lib is not in the library cache $prefix, and PELKO_WIN_CACHED_ONLY is set:" \
        "run scripts/build-windows.sh once without it (over an hour on two cores) to build the libraries" >&2
      exit 3
    fi
  done
fi
build_zlib
build_fmt
build_simdjson
build_re2
build_curl
build_openssl
build_libdeflate
build_test_libs
if [ "${1:-}" = "--deps-only" ]; then
  echo "$prefix"
  exit 0
fi

tests=ON
[ "${1:-}" = "--no-tests" ] && tests=OFF
step "Building the Windows programs in $build_dir"
# A fresh clone (CI) builds every object again; ccache's store outlives the clone.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The version resource names the publisher the signing certificate names.
publisher=$(scripts/sign-windows.sh --publisher)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPELKO_WIN_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DPELKO_BUILD_TESTS=$tests -DPELKO_PUBLISHER="$publisher" "${launcher[@]}" >/dev/null
nice cmake --build "$build_dir" -j "$jobs"

programs=("$build_dir/PelkoPatchingTool.exe" "$build_dir/pelko-verify-package.exe")
if scripts/sign-windows.sh --configured; then
  step "Signing the executables as $publisher"
  scripts/sign-windows.sh "${programs[@]}"
else
  step "The executables are NOT signed: machines that run only signed programs will refuse them" \
    "(set PELKO_SIGN_CERT and PELKO_SIGN_KEY, or PELKO_SIGN_PKCS12, to sign them)"
fi

version=$(sed -n 's/^project(PelkoPatchingTool VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
step "Packing dist/PelkoPatchingTool-$version-win64.zip"
stage=$build_dir/dist/PelkoPatchingTool-$version-win64
rm -rf "$stage" && mkdir -p "$stage/licenses" dist
cp "${programs[@]}" "$stage/"
cp README.md "$stage/README.md"
# What the README points an operator to; the developers' pages stay with the sources.
mkdir -p "$stage/docs"
cp docs/MANUAL.md docs/SAFETY.md docs/REPORT.md "$stage/docs/"
cp "$prefix"/licenses/*.txt "$stage/licenses/"
# The MinGW-w64 runtime and GCC's runtime libraries are linked in as well.
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licenses/mingw-w64-runtime.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licenses/gcc-runtime.txt" 2>/dev/null ||
  cp /usr/share/doc/gcc-mingw-w64-x86-64-posix/copyright "$stage/licenses/gcc-runtime.txt" 2>/dev/null || true
zip_path=$repo/dist/PelkoPatchingTool-$version-win64.zip
rm -f "$zip_path"
(cd "$build_dir/dist" && zip -qrX "$zip_path" "PelkoPatchingTool-$version-win64")
unzip -tq "$zip_path" >/dev/null || fail "the zip does not test clean"
echo "$zip_path"
