#!/usr/bin/python3
"""Before and after for proposed source patches: builds a copy of the tree with the
patches applied (build/perf/proto), then measures both builds in the same run:
callgrind instructions per poll (steady whatever the machine's load), the decode
benchmark's CPU time (repetitions interleaved), system calls per poll (strace -c),
and the whole helper's CPU per poll (/proc, alternating, for what it is worth on a
busy machine).

    bench/compare_patch.py CHANGE.patch

Run it inside a private network namespace, as run-all.sh does:
    unshare -rn sh -c 'ip link set lo up && exec bench/compare_patch.py CHANGE.patch'
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

import harness as h

PROTO = h.BUILD / "proto"
TURNS = int(os.environ.get("VELMORRA_COMPARE_TURNS", "3"))


def sync(source, target):
    """Copies what differs, with a fresh time stamp, so that the build notices every
    change, a patch taken back included; unchanged files keep their objects."""
    if source.is_dir():
        target.mkdir(parents=True, exist_ok=True)
        for child in source.iterdir():
            if child.name not in ("node_modules", "artifacts"):
                sync(child, target / child.name)
    elif not target.exists() or target.read_bytes() != source.read_bytes():
        target.write_bytes(source.read_bytes())
        target.chmod(source.stat().st_mode)


def build_patched(patches):
    tree = PROTO / "tree"
    for name in ("CMakeLists.txt", "CMakePresets.json", "src", "assets", "cmake", "bench", "tests", "scripts"):
        sync(h.REPO / name, tree / name)
    for patch in patches:
        subprocess.run(["patch", "-p1", "-s", "-i", str(Path(patch).resolve())], cwd=tree, check=True)
    out = PROTO / "build"
    subprocess.run(["cmake", "-S", str(tree), "-B", str(out), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMORRA_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out), "-j2", "--target", "velmorra-daze-testbed", "velmorra-peers-bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return out


def decode_medians(builds):
    """Median CPU time (us) of the decode rows, both builds taking turns."""
    times = {name: {} for name in builds}
    for _ in range(5):
        for name, out in builds.items():
            text = subprocess.run([str(out / "bench/velmorra-peers-bench"), "--benchmark_filter=helperDecode.*/0$",
                                   "--benchmark_min_time=0.3", "--benchmark_format=json"],
                                  capture_output=True, text=True, check=True).stdout
            for b in json.loads(text)["benchmarks"]:
                times[name].setdefault(b["name"], []).append(b["cpu_time"] / 1000)
    return {name: {k: statistics.median(v) for k, v in rows.items()} for name, rows in times.items()}


# The runs below keep their figures apart from run-all.sh's.
SCRATCH = h.WORK / "compare-results"


def run(script, testbed, *args):
    env = dict(os.environ, VELMORRA_TESTBED=str(testbed), VELMORRA_BENCH_RESULTS=str(SCRATCH))
    subprocess.run([sys.executable, str(h.REPO / "bench" / script), *args], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def syscalls_per_poll(testbed, polls=200):
    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game, exe=testbed)
    out = h.WORK / "compare.strace"
    try:
        token = h.pair()
        page = h.Connection()
        request = h.get_request("/snapshot", token)
        for _ in range(10):
            page.request(request)
        tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(helper.pid), "-o", str(out)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        for _ in range(polls):
            page.request(request)
        tracer.send_signal(2)
        tracer.wait()
        page.close()
    finally:
        helper.stop()
        game.stop()
    total = next(l for l in out.read_text().splitlines() if l.strip().endswith("total"))
    return int(total.split()[3]) / polls


def main():
    patches = sys.argv[1:]
    if not patches:
        sys.exit(__doc__)
    builds = {"before": h.BUILD, "after": build_patched(patches)}
    testbeds = {name: out / "velmorra-daze-testbed" for name, out in builds.items()}

    decode = decode_medians(builds)
    instructions, syscalls, cpu = {}, {}, {name: [] for name in builds}
    for name, testbed in testbeds.items():
        run("poll_profile.py", testbed, "--perf-polls", "0")
        instructions[name] = json.loads((SCRATCH / "poll_profile.json").read_text())["instructions_per_poll"]
        syscalls[name] = syscalls_per_poll(testbed)
    for _ in range(TURNS):
        for name, testbed in testbeds.items():
            run("poll_cost.py", testbed, "--polls", "2000")
            cpu[name].append(json.loads((SCRATCH / "poll_cost_live.json").read_text())["us_per_poll_sched"])

    result = h.save("compare_patch", {"patches": [Path(p).name for p in patches], "decode_us": decode,
                                      "instructions_per_poll": instructions, "syscalls_per_poll": syscalls,
                                      "cpu_us_per_poll": cpu})
    print("patches: " + ", ".join(result["patches"]))
    for row in sorted(decode["before"]):
        b, a = decode["before"][row], decode["after"][row]
        print(f"  {row:28} {b:7.1f} us -> {a:7.1f} us ({(a / b - 1) * 100:+.1f}%), median CPU of 5 turns")
    b, a = instructions["before"], instructions["after"]
    print(f"  {'instructions per poll':28} {b:9,.0f} -> {a:9,.0f} ({(a / b - 1) * 100:+.1f}%), callgrind")
    print(f"  {'system calls per poll':28} {syscalls['before']:7.1f} -> {syscalls['after']:7.1f}, strace -c")
    b, a = statistics.median(cpu["before"]), statistics.median(cpu["after"])
    print(f"  {'helper CPU per poll':28} {b:7.0f} us -> {a:7.0f} us ({(a / b - 1) * 100:+.1f}%), median of {TURNS} "
          f"alternating runs; load average {' '.join(result['load_average'])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
