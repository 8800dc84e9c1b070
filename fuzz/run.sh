#!/bin/sh
# Builds the three fuzz targets and runs each over its corpus, then for a minute more
# (VELMORRA_FUZZ_SECONDS) with its dictionary, as the test command does:
#   fuzz/run.sh
# A crash, a leak or an input that takes over ten seconds fails the run and leaves that
# input in build/fuzz/artifacts/ (replay it: build/fuzz/TARGET FILE); the output of each
# pass is in build/fuzz/TARGET-corpus.log and TARGET-fuzz.log. What the runs find stays in
# build/fuzz/corpus*, the folders the longer runs use, so each run starts from the last.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$root/build/fuzz
seconds=${VELMORRA_FUZZ_SECONDS:-60}

sh "$here/build.sh" >/dev/null
sh "$here/bridge_build.sh" >/dev/null

# What a pass ran and what it reached, from libFuzzer's last lines.
summary() {  # log
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$1")
    reached=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$1" | tail -n 1 |
        sed -n 's/.* cov: \([0-9]*\) ft: [0-9]* corp: \([0-9]*\)\/.*/\2 inputs, coverage \1/p')
    echo "$runs, $reached"
}

fuzz() {  # target seed-corpus working-corpus dictionary [option...]
    name=$1 seeds=$2 working=$3 dict=$4
    shift 4
    mkdir -p "$working" "$out/artifacts"
    line="$name:"
    # The corpus alone first, so that an input that passed before and fails now is told
    # apart from a new one; then new inputs.
    for pass in corpus fuzz; do
        log=$out/$name-$pass.log
        case $pass in
            corpus) limit=-runs=0 ;;
            *) limit=-max_total_time=$seconds ;;
        esac
        if ! "$out/$name" "$limit" -dict="$dict" -timeout=10 -artifact_prefix="$out/artifacts/$name-" \
                "$@" "$working" "$seeds" >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
            echo "$name: FAILED in its $pass pass on ${found:-an input it did not write} (log: $log)" >&2
            return 1
        fi
        line="$line $pass $(summary "$log");"
    done
    echo "$line no crash, leak or time-out"
}

# Every target runs, so that one run names every target that fails.
failed=0
fuzz decode_fuzz "$here/corpus/decode" "$out/corpus" "$here/decode.dict" || failed=1
fuzz request_fuzz "$here/corpus/request" "$out/corpus-request" "$out/bridge.dict" -max_len=20000 || failed=1
fuzz connect_fuzz "$here/corpus/connect" "$out/corpus-connect" "$out/bridge.dict" || failed=1
exit $failed
