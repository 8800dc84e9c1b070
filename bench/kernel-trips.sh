#!/usr/bin/env bash
# Trips into the kernel per /snapshot, by name, back to back and after a 50 ms pause:
# system calls of the Linux testbed (strace -f -c over 100 polls) and, with --wine,
# requests of the Windows testbed to Wine's server (a server of our own that logs them).
#   bench/kernel-trips.sh [--polls 100] [--linux TESTBED | --no-linux] [--wine build/windows/velmorra-daze-testbed.exe]
# Without --linux the benchmarks' build (build/perf) is measured.
# Runs in a private network namespace of its own, where 127.0.0.1:43829 and the Wine
# server's sockets are ours alone. Figures land in build/perf/bench-results/kernel_trips.json.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VELMORRA_BENCH_INSIDE:-}" ]; then
  command -v strace >/dev/null || { echo "kernel-trips: strace is missing (apt-get install strace)" >&2; exit 127; }
  export VELMORRA_BENCH_INSIDE=1
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
fi
exec /usr/bin/python3 bench/kernel_trips.py "$@"
