#!/bin/sh
# Builds the decoder fuzz target with clang's libFuzzer into build/fuzz/. Kept apart
# from CMake so that an ordinary build never needs clang.
#   fuzz/build.sh && build/fuzz/decode_fuzz -max_total_time=600 -dict=fuzz/decode.dict build/fuzz/corpus fuzz/corpus/decode
# fuzz/corpus/decode holds a few documents of tests/differential/generate.py
# (generate.py SEED COUNT FOLDER writes more).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$root/build/fuzz"
mkdir -p "$out/corpus"
"${CXX:-clang++-14}" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -DBOOST_JSON_NO_LIB -DBOOST_CONTAINER_NO_LIB -I"$root/src" \
    "$here/decode_fuzz.cpp" \
    "$root/src/game/decode.cpp" "$root/src/game/json_reader.cpp" "$root/src/game/json_number.cpp" \
    "$root/src/game/name_fold.cpp" "$root/src/game/utf8.cpp" \
    "$root/src/game/sanitize.cpp" "$root/src/game/snapshot_json.cpp" "$root/src/game/status.cpp" \
    "$here/boost_json.cpp" "$root/src/json/writer.cpp" "$root/src/json/utf8.cpp" \
    -o "$out/decode_fuzz"
echo "built $out/decode_fuzz"
