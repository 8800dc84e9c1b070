#!/bin/sh
# Builds the loopback-side fuzz targets with clang's libFuzzer into build/fuzz/:
#   request_fuzz   raw bytes through the real listener, parser, limits, gate and routes
#   connect_fuzz   the /connect query, the nonce and origin checks and the token lookup
# Kept apart from CMake so that an ordinary build never needs clang.
#   fuzz/bridge_build.sh
#   build/fuzz/request_fuzz -max_total_time=600 -max_len=20000 -timeout=10 \
#       -dict=build/fuzz/bridge.dict build/fuzz/corpus-request fuzz/corpus/request
#   build/fuzz/connect_fuzz -max_total_time=600 -dict=build/fuzz/bridge.dict build/fuzz/corpus-connect fuzz/corpus/connect
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$root/build/fuzz"
gen="$out/generated"
mkdir -p "$gen" "$out/corpus-request" "$out/corpus-connect" "$out/artifacts"

# The two files CMake generates for the helper, made the same way from the same sources.
version=$(sed -n 's/^project(velmorra-daze VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
origin() { sed -n "s/^set($1 \"\\([^\"]*\\)\".*/\\1/p" "$root/CMakeLists.txt"; }
sed -e "s|@PROJECT_VERSION@|$version|" \
    -e "s|@VELMORRA_MAIN_ORIGIN@|$(origin VELMORRA_MAIN_ORIGIN)|" \
    -e "s|@VELMORRA_WWW_ORIGIN@|$(origin VELMORRA_WWW_ORIGIN)|" \
    -e "s|@VELMORRA_PREVIEW_ORIGIN@|$(origin VELMORRA_PREVIEW_ORIGIN)|" \
    "$root/src/app/build_config.hpp.in" > "$gen/build_config.hpp"
cmake -DOUT="$gen/assets.cpp" -DPAGE="$root/assets/connect.html" \
      -DCERT="$root/assets/riot-games-root-ca.pem" -P "$root/cmake/embed_assets.cmake"

# Words a request is made of, for both targets.
cat > "$out/bridge.dict" <<'EOF'
"GET "
"POST "
"OPTIONS "
" HTTP/1.1\x0D\x0A"
" HTTP/1.0\x0D\x0A"
"\x0D\x0A"
"Host: 127.0.0.1:43829\x0D\x0A"
"Host: localhost:43829\x0D\x0A"
"Origin: http://127.0.0.1:43829\x0D\x0A"
"Origin: https://velmorra.gg\x0D\x0A"
"Connection: close\x0D\x0A"
"Content-Length: "
"Transfer-Encoding: chunked\x0D\x0A"
"Sec-Fetch-Dest: document\x0D\x0A"
"Sec-Fetch-Mode: navigate\x0D\x0A"
"X-Velmorra-Token: "
"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
"25262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f4041424344"
"/connect?"
"/snapshot"
"/diagnostics"
"http://127.0.0.1:43829"
"origin=https%3A%2F%2Fvelmorra.gg"
"origin=https://www.velmorra.gg"
"&nonce="
"%2F"
"+"
";"
EOF

# clang 14 cannot emit -fsanitize=function's prologue data for split coroutine
# functions ("Cannot represent a difference across sections"); the rest of UBSan stays.
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize=function -fno-sanitize-recover=all -Wall -Wextra \
    -DBOOST_ASIO_NO_DEPRECATED -DBOOST_JSON_NO_LIB -DBOOST_CONTAINER_NO_LIB \
    -I$root/src -I$root/assets -I$gen"
bridge="$root/src/bridge/gate.cpp $root/src/bridge/endpoints.cpp $root/src/bridge/origins.cpp \
    $root/src/bridge/pairing.cpp $root/src/bridge/replies.cpp $root/src/bridge/sessions.cpp \
    $root/src/bridge/target.cpp $root/src/app/diagnostic.cpp $root/src/game/snapshot_json.cpp \
    $root/src/game/status.cpp $here/boost_json.cpp $root/src/json/writer.cpp $root/src/json/utf8.cpp $gen/assets.cpp"
libs="-lssl -lcrypto -lz -lpthread"
cxx=${CXX:-clang++-14}

# One at a time: the machine has two cores and others build beside us.
# shellcheck disable=SC2086
$cxx $flags "$here/connect_fuzz.cpp" $bridge $libs -o "$out/connect_fuzz"
echo "built $out/connect_fuzz"
# shellcheck disable=SC2086
$cxx $flags "$here/request_fuzz.cpp" "$root/src/bridge/server.cpp" "$root/src/net/deadline.cpp" \
    "$root/src/app/platform_posix.cpp" \
    $bridge $libs -o "$out/request_fuzz"
echo "built $out/request_fuzz"
