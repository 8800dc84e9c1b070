#!/usr/bin/env bash
# Cross-builds build/windows/velmorra-daze.exe for Windows x86-64 with Debian's MinGW-w64.
# OpenSSL and zlib come from Debian's own source packages, built once as static
# libraries under build/windows/deps and reused by later runs. Safe to run again.
#
#   scripts/build-windows.sh [--tests]
# --tests also builds, in the same build folder and so with the same compiler, flags and
# libraries, build/windows/velmorra-daze-testbed.exe and build/windows/velmorra-tests.exe
# (the unit tests, on GoogleTest compiled from Debian's googletest sources). Neither goes
# into the players' zip.
#
# Environment: VELMORRA_JOBS (default 2) sets the parallel jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/windows
deps=$out/deps
cmake_dir=$out/cmake
jobs=${VELMORRA_JOBS:-2}
with_tests=false
[ "${1:-}" = --tests ] && with_tests=true
gtest_source=/usr/src/googletest
host=x86_64-w64-mingw32
cc=$host-gcc-posix

# Lean OpenSSL: the helper only needs a TLS client with the default provider, so
# engines, loadable modules, the legacy provider, compression, the console prompt
# and the pre-3.0 API stay out. Without autoload-config no openssl.cnf (nor
# OPENSSL_CONF) on the player's machine can change TLS settings. Changing this list
# rebuilds OpenSSL.
openssl_options=(no-shared no-tests no-engine no-dso no-ui-console no-legacy no-comp no-deprecated
    no-autoload-config)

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

# apt with a private deb-src list, package lists and cache inside the build folder,
# so that the machine's apt set-up is neither read for sources nor changed.
# Usage: apt_src apt-get|apt-cache ARGS...
apt_src() {
    local tool=$1 apt_dir=$deps/apt
    shift
    local options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
    # As root apt downloads as _apt, which may not reach a build folder under a private home.
    [ "$(id -u)" -eq 0 ] && options+=(-o APT::Sandbox::User=root)
    "$tool" "${options[@]}" "$@"
}

prepare_apt_sources() {
    local apt_dir=$deps/apt
    local parts=$apt_dir/sources.list.d
    mkdir -p "$parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    compgen -G "$parts/debian-src.*" >/dev/null && return 0
    # Same archives, suites, components and keys as the machine's binary packages.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$parts/new"
        mv "$parts/new" "$parts/debian-src.sources"
    elif [ -f /etc/apt/sources.list ]; then
        sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$parts/new"
        mv "$parts/new" "$parts/debian-src.list"
    else
        echo "build-windows: no Debian apt source found to copy" >&2
        exit 1
    fi
}

# Prints "version suite" for every source version the lists know, newest first.
source_versions() {
    local package=$1 line version suite sorted=()
    while read -r version suite; do
        local i=${#sorted[@]}
        while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i - 1]%% *}" lt "$version"; do
            sorted[i]=${sorted[i - 1]}
            i=$((i - 1))
        done
        sorted[i]="$version $suite"
    done < <(apt_src apt-cache madison "$package" | awk -F'|' '$3 ~ /Sources/ {
        gsub(/ /, "", $2); split($3, where, " "); split(where[2], suite, "/"); print $2, suite[1] }')
    for line in "${sorted[@]}"; do echo "$line"; done
}

# Downloads the newest source version that the archive actually serves: a mirror may
# lack the security pool's sources, and then the newest point release is used.
download_source() {
    local package=$1 download=$2 newest version suite
    # Not "| head": under pipefail an early-closed pipe fails the whole build.
    newest=$(source_versions "$package")
    newest=${newest%%$'\n'*}
    while read -r version suite; do
        rm -rf "$download" && mkdir -p "$download"
        if (cd "$download" && apt_src apt-get -q source --download-only "$package/$suite" >/dev/null 2>&1); then
            [ "$version $suite" = "$newest" ] ||
                echo "build-windows: $package ${newest% *} is not downloadable here; using $version ($suite)" >&2
            return 0
        fi
    done < <(source_versions "$package")
    return 1
}

# Unpacks Debian's source package (upstream tarball plus Debian's patches) into $2.
fetch_source() {
    local package=$1 target=$2
    local download=$deps/downloads/$package
    prepare_apt_sources
    if ! compgen -G "$download/*.dsc" >/dev/null; then
        step "apt-get source $package"
        if ! compgen -G "$deps/apt/lists/*_Sources*" >/dev/null; then
            apt_src apt-get -q update >/dev/null
            download_source "$package" "$download"
        elif ! download_source "$package" "$download"; then
            # Lists older than the archive name files that are gone: refresh once.
            apt_src apt-get -q update >/dev/null
            download_source "$package" "$download"
        fi
    fi
    rm -rf "$target"
    mkdir -p "$(dirname "$target")"
    local dscs=("$download"/*.dsc)
    # apt already checked every file against the archive's signed index; the .dsc's own
    # signature would need the maintainers' keyring.
    dpkg-source --no-check --no-copy -x "${dscs[0]}" "$target" >/dev/null
}

# A dependency is rebuilt only when its recipe (compiler, options) changed or it never
# finished; the stamp is written last, so an interrupted build starts over.
up_to_date() {
    local stamp=$1/.recipe recipe=$2
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]
}

build_openssl() {
    local prefix=$deps/openssl
    local recipe
    recipe="$($cc -dumpfullversion) ${openssl_options[*]}"
    up_to_date "$prefix" "$recipe" && return 0
    step "building OpenSSL ($recipe)"
    local src=$deps/src/openssl
    fetch_source openssl "$src"
    rm -rf "$prefix"
    local log=$deps/openssl-build.log
    : >"$log"
    logged "$log" env -C "$src" ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix \
        "${openssl_options[@]}" --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
    logged "$log" make -C "$src" -j"$jobs" build_libs
    logged "$log" make -C "$src" install_dev
    rm -rf "$src"
    echo "$recipe" >"$prefix/.recipe"
}

build_zlib() {
    local prefix=$deps/zlib
    local recipe
    recipe=$($cc -dumpfullversion)
    up_to_date "$prefix" "$recipe" && return 0
    step "building zlib"
    local src=$deps/src/zlib
    fetch_source zlib "$src"
    rm -rf "$prefix"
    local log=$deps/zlib-build.log
    : >"$log"
    # Debian's tarball drops win32/, so zlib's own configure does the cross-build.
    logged "$log" env -C "$src" CHOST=$host CC=$cc AR=$host-ar RANLIB=$host-ranlib ./configure --static
    logged "$log" make -C "$src" -j"$jobs" libz.a
    install -D -m 644 "$src/libz.a" "$prefix/lib/libz.a"
    install -D -m 644 -t "$prefix/include" "$src/zlib.h" "$src/zconf.h"
    rm -rf "$src"
    echo "$recipe" >"$prefix/.recipe"
}

# MinGW must not see /usr/include (Linux libc headers), so Boost gets a folder of its own.
prepare_boost() {
    local dir=$deps/boost-include
    mkdir -p "$dir"
    ln -sfn /usr/include/boost "$dir/boost"
}

build_helper() {
    step "building velmorra-daze.exe"
    cmake -S "$root" -B "$cmake_dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DVELMORRA_WINDOWS_DEPS="$deps" \
        -DCMAKE_BUILD_TYPE=Release \
        -DVELMORRA_BUILD_TESTS=ON -DVELMORRA_GTEST_SOURCE="$gtest_source" >/dev/null
    cmake --build "$cmake_dir" --target velmorra-daze -j "$jobs"
    # strip writes the current time into the PE header unless told otherwise.
    SOURCE_DATE_EPOCH=0 $host-strip -o "$out/velmorra-daze.exe.tmp" "$cmake_dir/velmorra-daze.exe"
    mv "$out/velmorra-daze.exe.tmp" "$out/velmorra-daze.exe"
}

# For the test command only: the helper's testbed, stripped as the helper is, and the unit tests.
build_test_programs() {
    step "building velmorra-daze-testbed.exe and velmorra-tests.exe"
    cmake --build "$cmake_dir" --target velmorra-daze-testbed velmorra-tests -j "$jobs"
    SOURCE_DATE_EPOCH=0 $host-strip -o "$out/velmorra-daze-testbed.exe.tmp" "$cmake_dir/velmorra-daze-testbed.exe"
    mv "$out/velmorra-daze-testbed.exe.tmp" "$out/velmorra-daze-testbed.exe"
    cp "$cmake_dir/velmorra-tests.exe" "$out/velmorra-tests.exe.tmp"
    mv "$out/velmorra-tests.exe.tmp" "$out/velmorra-tests.exe"
}

# Only system DLLs may be imported: anything else would have to ship beside the exe.
check_imports() {
    local exe=$out/velmorra-daze.exe dll foreign=()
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

ensure_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 dpkg-dev \
    cmake ninja-build make perl libboost1.81-dev
if $with_tests; then ensure_packages googletest; fi
mkdir -p "$deps"
build_zlib
build_openssl
prepare_boost
build_helper
check_imports
step "$out/velmorra-daze.exe: $(stat -c %s "$out/velmorra-daze.exe") bytes"
if $with_tests; then build_test_programs; fi
"$root/scripts/package-windows.sh" "$out/velmorra-daze.exe" "$out"
