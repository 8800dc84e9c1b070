#!/usr/bin/python3
"""The helper at rest uses no CPU: nothing in it wakes up on its own. Measured over 60 s
twice: with no page ever paired, and after a page paired, polled and went away (its
session stays in the table; the game client keeps its connection to the game).

CPU ticks from /proc/PID/stat and the scheduler's ns count, before and after; context
switches of every thread (a process that never wakes has none); with --strace, also
`strace -c -f -p` over the same window.

    bench/idle.py [--seconds 60] [--strace]

Asio's reactor caps every wait at 5 minutes once a timer has been used, so a window
longer than 300 s (--seconds 330) shows that one wake-up.
"""
import argparse
import subprocess
import sys
import time

import harness as h


def measure(helper, seconds, use_strace):
    tracer = None
    if use_strace:
        out = h.WORK / "idle.strace"
        tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(helper.pid), "-o", str(out)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Attaching interrupts the helper's wait once; that wake-up is the tracer's, not counted.
        time.sleep(2)
    before = h.CpuMark(helper.pid)
    time.sleep(seconds)
    spent = h.CpuMark(helper.pid).since(before)
    if tracer:
        tracer.send_signal(2)
        tracer.wait()
        lines = out.read_text().splitlines()
        total = next((l for l in lines if l.strip().endswith("total")), "")
        spent["strace_total_line"] = total.strip()
        spent["strace_calls"] = int(total.split()[3]) if total else 0
    return spent


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--strace", action="store_true")
    a = p.parse_args()

    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game)
    try:
        time.sleep(2)  # start-up settles: the browser opener has run
        never_paired = measure(helper, a.seconds, a.strace)
        token = h.pair()
        page = h.Connection()
        for _ in range(5):
            page.request(h.get_request("/snapshot", token))
        page.close()
        time.sleep(2)
        after_use = measure(helper, a.seconds, a.strace)
    finally:
        helper.stop()
        game.stop()

    result = h.save("idle" if a.seconds == 60 else f"idle_{a.seconds:g}s", {"seconds": a.seconds, "never_paired": never_paired, "after_use": after_use})
    for name, r in (("no page paired", never_paired), ("after a page polled and left", after_use)):
        traced = f", strace: {r['strace_calls']} system calls" if a.strace else ""
        print(f"idle {a.seconds:.0f} s, {name}: {r['cpu_s_stat'] * h.TICK:.0f} CPU ticks, "
              f"{r['cpu_s_sched'] * 1e6:.0f} us on CPU, {r['context_switches']} context switches{traced}")
    print(f"  load average {' '.join(result['load_average'])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
