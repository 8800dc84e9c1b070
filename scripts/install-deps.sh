#!/usr/bin/env bash
# Installs what is missing from Debian 12's packages. "build" for the helper alone,
# "test" for everything the test suites need as well (browser, Wine, MinGW, clang).
set -euo pipefail
want=(cmake ninja-build g++ libboost1.81-dev libssl-dev zlib1g-dev pkg-config)
if [ "${1:-build}" = test ]; then
  want+=(libgtest-dev libgmock-dev python3 python3-pytest openssl chromium firefox-esr
         g++-mingw-w64-x86-64-posix wine64 dpkg-dev xz-utils zip unzip
         osslsigncode icoutils librsvg2-bin diffoscope golang-go slowhttptest devscripts
         clang-14 libclang-rt-14-dev)
  command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
fi
missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
