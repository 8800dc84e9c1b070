#!/usr/bin/env bash
# Cross-builds build/windows/velmorra-daze.exe for Windows x86-64 with Debian's MinGW-w64,
# and velmorra-daze-testbed.exe beside it for the tests (never shipped).
# OpenSSL and zlib come from Debian's own source packages, built once as static
# libraries under build/windows/deps and reused by later runs. Safe to run again.
#
# Its inputs are pinned in packaging/windows/sources.lock: every file of every source
# package, downloaded now or cached, must have the SHA-256 named there (and its .dsc must
# agree), or the build stops; no other version is ever used instead
# (packaging/windows/update-sources.sh moves the lock). The toolchain's versions are in the
# lock too.
#
# The same commit gives the same bytes from any folder: no build path reaches an output,
# every time in them comes from SOURCE_DATE_EPOCH (default: the last commit's), except
# OpenSSL's build date, which is its Debian changelog's, and packaging/windows/check-reproducible.sh
# checks the release files.
#
# Usage: packaging/windows/build.sh [--tests] [--release]
#        packaging/windows/build.sh --check-sources [--release]
# --tests also builds, in the same build folder and so with the same compiler, flags and
# libraries, build/windows/velmorra-daze-testbed.exe and build/windows/velmorra-tests.exe
# (the unit tests, on GoogleTest compiled from Debian's googletest source package), and
# OpenSSL's own client from the locked source at OpenSSL's default configuration
# (build/windows/deps/openssl-reference/openssl.exe), the TLS test's reference. None of
# them goes into the players' zip.
# --release refuses to build when an installed toolchain version differs from the lock, or
# when one of Debian's security suites has a newer version of a pinned package that the
# lock holds no reviewed exception for (the source lists are refreshed first); and it
# refuses to pack an exe that lost a loader protection or the stack protector
# (packaging/windows/pe-check.py). Any other build warns and goes on. Every build checks
# the lock's exceptions against the exe's link map (packaging/windows/unaffected.py).
# --check-sources downloads what is missing and checks the sources and the toolchain
# against the lock, and with --release against the security suites, and builds nothing.
#
# Environment: VELMORRA_JOBS (default 2) sets the parallel jobs. With VELMORRA_SIGN_PKCS12
# set, the exe is signed and the zip packed from the signed exe (packaging/windows/sign.sh),
# with the password from VELMORRA_SIGN_PASSWORD if set (else sign.sh asks for it).
# VELMORRA_WINDOWS_DOWNLOADS names another folder of downloaded source packages,
# VELMORRA_WINDOWS_APT another folder for apt's source lists (its sources.list.d says which
# archives they come from).
set -euo pipefail

# The signing password reaches osslsigncode alone: it leaves the environment before any
# other program starts, and goes to packaging/windows/sign.sh through a pipe.
sign_password_given=false
if [ -n "${VELMORRA_SIGN_PASSWORD+set}" ]; then
    sign_password=$VELMORRA_SIGN_PASSWORD
    sign_password_given=true
    unset VELMORRA_SIGN_PASSWORD
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$root/build/windows
deps=$out/deps
cmake_dir=$out/cmake
jobs=${VELMORRA_JOBS:-2}
with_tests=false
release=false
check_only=false
for argument in "$@"; do
    case "$argument" in
        --tests) with_tests=true ;;
        --release) release=true ;;
        --check-sources) check_only=true ;;
        *) echo "usage: $0 [--tests] [--release] | --check-sources [--release]" >&2; exit 64 ;;
    esac
done
export VELMORRA_WINDOWS_DOWNLOADS=${VELMORRA_WINDOWS_DOWNLOADS:-$deps/downloads}
export VELMORRA_WINDOWS_APT=${VELMORRA_WINDOWS_APT:-$deps/apt}
gtest_source=$deps/googletest
host=x86_64-w64-mingw32
cc=$host-gcc-posix
targets=(velmorra-daze)
$with_tests && targets+=(velmorra-daze-testbed velmorra-tests)

# The builder's language, zone and clock must not reach the outputs.
export LC_ALL=C TZ=UTC
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)}
export SOURCE_DATE_EPOCH

# Lean OpenSSL: the helper needs a TLS 1.2 and 1.3 client with the default provider
# that verifies an RSA chain. Every cipher suite and key exchange of OpenSSL's default
# client stays (ECDHE, DHE and RSA; AES-GCM, AES-CBC, ChaCha20-Poly1305), and so do the
# signature algorithms it offers; what goes is what no TLS client path reaches:
# - loading code or settings at run time: engines, loadable modules, the legacy provider,
#   and the automatic reading of openssl.cnf (OpenSSL still reads it when it first looks
#   up an object identifier; the game client turns that off before its first certificate);
# - other protocols and their messages: SSL 3, TLS 1.0 and 1.1 (the client asks for 1.2
#   at least), DTLS and SRTP, SRP, PSK, NPN, certificate transparency, OCSP, CMS, CMP,
#   timestamping, compression;
# - algorithms that no default suite, group or signature uses: Camellia, ARIA, SEED,
#   IDEA, RC2, RC4, RC5, DES, Blowfish, CAST, SM2/3/4, GOST, MD4, MDC2, Whirlpool,
#   RIPEMD-160, BLAKE2, SipHash, scrypt, OCB, SIV, binary-field curves, and the
#   multi-buffer code that only servers use;
# - the console prompt, the pre-3.0 API, the TLS trace printer and async jobs.
# Changing this list rebuilds OpenSSL.
openssl_options=(no-shared no-tests no-engine no-dso no-ui-console no-legacy no-comp no-deprecated
    no-autoload-config
    no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-srp no-psk no-nextprotoneg no-ct no-ocsp no-cms no-cmp no-ts
    no-camellia no-aria no-seed no-idea no-rc2 no-rc4 no-rc5 no-des no-bf no-cast no-sm2 no-sm3 no-sm4 no-gost
    no-md4 no-mdc2 no-whirlpool no-rmd160 no-blake2 no-siphash no-scrypt no-ocb no-siv no-ec2m no-multiblock
    no-ssl-trace no-async)
# Small code, each function and object in a section of its own for the link to drop
# (for x64 Windows it drops little: ld keeps every function's unwind entry, and so the
# function). The assembler parts (AES-NI, SHA, bignum) stay as they are.
# The stack protector and checked copies, as for the helper's own code (cmake/hardening.cmake).
hardening=(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
openssl_cflags=(-Os -ffunction-sections -fdata-sections "${hardening[@]}")
# OpenSSL compiles in where its configuration, engines and modules live. A Unix build
# path would mean a folder at the root of the current drive on Windows, which any user
# may create; these are under Program Files, which only administrators can write, as
# in OpenSSL's own Windows builds. The helper reads nothing from them. (Backslashes are
# doubled twice: once for the shell that make starts, once for C.)
openssl_dirs=(
    'OPENSSLDIR=C:\\\\Program Files\\\\Velmorra Daze\\\\SSL'
    'ENGINESDIR=C:\\\\Program Files\\\\Velmorra Daze\\\\lib\\\\engines-3'
    'MODULESDIR=C:\\\\Program Files\\\\Velmorra Daze\\\\lib\\\\ossl-modules'
)
zlib_cflags=(-O3 -ffunction-sections -fdata-sections "${hardening[@]}")
# What the TLS test compares the helper's offer with: OpenSSL's own client at OpenSSL's
# defaults, from the same source, so that whatever the lean options above drop from the
# offer shows.
reference_options=(no-shared no-tests)

step() { printf '== %s\n' "$*" >&2; }

# Runs a noisy build step with its output in a log, shown only when the step fails.
logged() {
    local log=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "build-windows: failed: $* (full log: $log)" >&2
        exit 1
    fi
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    step "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # The machine's package lists are refreshed only when they cannot serve the install.
    as_root apt-get install -y --no-install-recommends "${missing[@]}" ||
        { as_root apt-get update && as_root apt-get install -y --no-install-recommends "${missing[@]}"; }
}

sources() { /usr/bin/python3 "$root/packaging/windows/sources.py" "$@"; }

# Downloads (or reuses) every source package the lock names and checks each file against
# it, before anything is built: a changed file stops the build here.
fetch_sources() {
    zlib_dsc=$(sources fetch zlib)
    openssl_dsc=$(sources fetch openssl)
    if $with_tests || $check_only; then gtest_dsc=$(sources fetch googletest); fi
}

# Unpacks a checked source package (upstream tarball plus Debian's patches) into $2.
# dpkg-source checks the files against the .dsc's strong checksums once more; the .dsc's
# own signature would need the maintainers' keyring, so its warning stays in the log.
unpack_source() {
    local dsc=$1 target=$2 log=$3
    rm -rf "$target"
    mkdir -p "$(dirname "$target")"
    : >"$log"
    logged "$log" dpkg-source --require-strong-checksums --no-copy -x "$dsc" "$target"
}

# A dependency is rebuilt only when its recipe (source version, compiler, options)
# changed or it never finished; the stamp is written last, so an interrupted build
# starts over.
up_to_date() {
    local stamp=$1/.recipe recipe=$2
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]
}

build_openssl() {
    local prefix=$deps/openssl recipe
    local dsc=$openssl_dsc
    recipe="$(basename "$dsc") $($cc -dumpfullversion) ${openssl_options[*]} ${openssl_cflags[*]} ${openssl_dirs[*]}"
    up_to_date "$prefix" "$recipe" && return 0
    step "building OpenSSL from $(basename "$dsc")"
    local src=$deps/src/openssl
    local log=$deps/openssl-build.log
    unpack_source "$dsc" "$src" "$log"
    rm -rf "$prefix"
    # OpenSSL writes its build date into the library: the date of its own source
    # package, as Debian does, so that the cached library does not depend on our commits.
    local epoch
    epoch=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
    logged "$log" env -C "$src" ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix \
        "${openssl_options[@]}" "${openssl_cflags[@]}" --prefix="$prefix" --libdir=lib
    logged "$log" env SOURCE_DATE_EPOCH="$epoch" make -C "$src" -j"$jobs" "${openssl_dirs[@]}" build_libs
    logged "$log" make -C "$src" install_dev
    rm -rf "$src"
    echo "$recipe" >"$prefix/.recipe"
}

build_zlib() {
    local prefix=$deps/zlib recipe
    local dsc=$zlib_dsc
    recipe="$(basename "$dsc") $($cc -dumpfullversion) ${zlib_cflags[*]}"
    up_to_date "$prefix" "$recipe" && return 0
    step "building zlib"
    local src=$deps/src/zlib
    local log=$deps/zlib-build.log
    unpack_source "$dsc" "$src" "$log"
    rm -rf "$prefix"
    # Debian's tarball drops win32/, so zlib's own configure does the cross-build.
    logged "$log" env -C "$src" CHOST=$host CC=$cc AR=$host-ar RANLIB=$host-ranlib CFLAGS="${zlib_cflags[*]}" \
        ./configure --static
    logged "$log" make -C "$src" -j"$jobs" libz.a
    install -D -m 644 "$src/libz.a" "$prefix/lib/libz.a"
    install -D -m 644 -t "$prefix/include" "$src/zlib.h" "$src/zconf.h"
    rm -rf "$src"
    echo "$recipe" >"$prefix/.recipe"
}

build_reference_openssl() {
    local prefix=$deps/openssl-reference recipe
    local dsc=$openssl_dsc
    recipe="$(basename "$dsc") $($cc -dumpfullversion) ${reference_options[*]}"
    up_to_date "$prefix" "$recipe" && return 0
    step "building OpenSSL's own client from $(basename "$dsc"), the TLS test's reference"
    local src=$deps/src/openssl-reference
    local log=$deps/openssl-reference-build.log
    unpack_source "$dsc" "$src" "$log"
    rm -rf "$prefix"
    logged "$log" env -C "$src" ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix \
        "${reference_options[@]}"
    logged "$log" make -C "$src" -j"$jobs" build_programs
    install -D -m 755 "$src/apps/openssl.exe" "$prefix/openssl.exe"
    rm -rf "$src"
    echo "$recipe" >"$prefix/.recipe"
}

# GoogleTest stays unpacked: CMake compiles it with the test program.
prepare_googletest() {
    local recipe
    recipe=$(basename "$gtest_dsc")
    up_to_date "$gtest_source" "$recipe" && return 0
    step "unpacking GoogleTest from $recipe"
    unpack_source "$gtest_dsc" "$gtest_source" "$deps/googletest-unpack.log"
    echo "$recipe" >"$gtest_source/.recipe"
}

# MinGW must not see /usr/include (Linux libc headers), so Boost gets a folder of its own.
prepare_boost() {
    local dir=$deps/boost-include
    mkdir -p "$dir"
    ln -sfn /usr/include/boost "$dir/boost"
}

build_programs() {
    step "building ${targets[*]/%/.exe}"
    cmake -S "$root" -B "$cmake_dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DVELMORRA_WINDOWS_DEPS="$deps" \
        -DCMAKE_BUILD_TYPE=Release \
        -DVELMORRA_BUILD_TESTS=ON -DVELMORRA_GTEST_SOURCE="$gtest_source" >/dev/null
    cmake --build "$cmake_dir" --target "${targets[@]}" -j "$jobs"
    local target
    for target in "${targets[@]}"; do
        [ "$target" = velmorra-tests ] && continue
        # strip writes a time into the PE header: SOURCE_DATE_EPOCH's.
        $host-strip -o "$out/$target.exe.tmp" "$cmake_dir/$target.exe"
        mv "$out/$target.exe.tmp" "$out/$target.exe"
        check_imports "$out/$target.exe"
    done
    if $with_tests; then
        cp "$cmake_dir/velmorra-tests.exe" "$out/velmorra-tests.exe.tmp"
        mv "$out/velmorra-tests.exe.tmp" "$out/velmorra-tests.exe"
    fi
}

# Only system DLLs may be imported: anything else would have to ship beside the exe.
check_imports() {
    local exe=$1 dll foreign=()
    while read -r dll; do
        case "${dll,,}" in
            kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | mswsock.dll | crypt32.dll | bcrypt.dll | \
                msvcrt.dll | ntdll.dll | shell32.dll | ole32.dll | gdi32.dll | api-ms-win-*) ;;
            *) foreign+=("$dll") ;;
        esac
    done < <($host-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    if [ ${#foreign[@]} -gt 0 ]; then
        echo "build-windows: $exe needs non-system DLLs: ${foreign[*]}" >&2
        exit 1
    fi
}

# Test suites may call this at the same time; one build at a time in the folder.
mkdir -p "$out"
exec 9>"$out/.build.lock"
flock 9

if $check_only; then
    fetch_sources
    if $release; then
        sources toolchain --strict
        sources security --strict
    else
        sources toolchain
    fi
    step "the sources and the toolchain match packaging/windows/sources.lock"
    exit 0
fi

ensure_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine64 dpkg-dev \
    cmake ninja-build make perl python3 libboost1.81-dev librsvg2-bin icoutils
if $release; then sources toolchain --strict; else sources toolchain; fi
mkdir -p "$deps"
fetch_sources
if $release; then sources security --strict; else sources security; fi
build_zlib
build_openssl
if $with_tests; then
    prepare_googletest
    build_reference_openssl
fi
prepare_boost
build_programs
step "$out/velmorra-daze.exe: $(stat -c %s "$out/velmorra-daze.exe") bytes"
if $release; then
    /usr/bin/python3 "$root/packaging/windows/pe-check.py" "$out/velmorra-daze.exe" "$cmake_dir/velmorra-daze.exe.map"
fi
if [ -n "${VELMORRA_SIGN_PKCS12:-}" ]; then
    # Signs the exe, then packs the zip and SHA256SUMS from the signed exe.
    if $sign_password_given; then
        VELMORRA_SIGN_PASSWORD_FD=3 "$root/packaging/windows/sign.sh" "$out/velmorra-daze.exe" "$out" \
            3< <(printf '%s' "$sign_password")
    else
        "$root/packaging/windows/sign.sh" "$out/velmorra-daze.exe" "$out"
    fi
else
    "$root/packaging/windows/package.sh" "$out/velmorra-daze.exe" "$out"
fi
