#!/usr/bin/env bash
# Every benchmark of BENCHMARKS.md in one command, from the repository root or anywhere:
#   bench/run-all.sh
# Installs what is missing (Debian packages), builds the optimised helper and the
# benchmarks in build/perf, then measures inside a private network namespace, where
# 127.0.0.1:43829 is ours alone. Figures land in build/perf/bench-results/ (JSON), and
# the table is printed at the end. About 27 minutes (the Wine steps run when the Windows
# testbed is built).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMORRA_PERF_BUILD:-build/perf}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export VELMORRA_PERF_BUILD=$build

if [ -z "${VELMORRA_BENCH_INSIDE:-}" ]; then
  scripts/install-deps.sh build
  want=(python3 python3-pytest golang-go openssl iproute2 libbenchmark-dev libsimdjson-dev nlohmann-json3-dev wrk nginx-light valgrind
        linux-perf strace)
  missing=()
  for pkg in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORRA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target velmorra-daze-testbed velmorra-bench velmorra-peers-bench
  export VELMORRA_BENCH_INSIDE=1
  if command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
    exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
  fi
  echo "run-all: no private network namespace here; sharing 127.0.0.1 with the machine" >&2
fi

results=$VELMORRA_PERF_BUILD/bench-results
rm -rf "$results"
mkdir -p "$results"
failed=0
step() {
  echo
  echo "== $* (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" || { failed=1; echo "run-all: $1 failed" >&2; }
}

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, $(uname -sr)"
# Many short repetitions of all benchmarks in random order: this machine's speed drifts
# over seconds, and so every row samples the fast and the slow spells alike. Medians of
# CPU time are what the table uses.
peers() {
  "$build/bench/velmorra-peers-bench" --benchmark_repetitions=30 --benchmark_min_time=0.05 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/peers.json" --benchmark_out_format=json >"$results/peers.txt"
  grep -E '^Benchmark|_median' "$results/peers.txt" | sort
}
step peers
cold() {
  "$build/bench/velmorra-bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/cold.json" --benchmark_out_format=json >"$results/cold.txt"
  grep -E '_median' "$results/cold.txt"
}
step cold
step bench/poll_cost.py
step bench/poll_cost.py --document long --polls 300
# The Windows testbed under Wine, when it is built (packaging/windows/build.sh --tests).
windows_testbed=build/windows/velmorra-daze-testbed.exe
wine_trips=()
if [ -f "$windows_testbed" ] && [ -x /usr/lib/wine/wine64 ]; then
  wine_trips=(--wine "$windows_testbed")
  step bench/poll_cost.py --wine "$windows_testbed"
fi
step bench/kernel-trips.sh "${wine_trips[@]}"
step bench/poll_profile.py
step bench/poll_profile.py --perf-only --perf-polls 1000 --perf-interval-ms 50
step bench/twenty_pages.py
step bench/twenty_pages.py --aligned
step bench/idle.py
step bench/latency.py
# Hostile senders, beside a helper of the same design on Go's net/http; reuses the
# reliability suite's senders (python3-pytest and golang-go, as scripts/test.sh installs).
step bench/hostile.py "${wine_trips[@]}"
# Last: wrk keeps both cores busy, and the load average stays up for minutes after.
step bench/capacity.py

echo
python3 bench/summary.py | tee "$results/summary.md"
exit $failed
