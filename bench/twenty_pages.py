#!/usr/bin/python3
"""Twenty paired pages (the session limit) poll the helper at once for one minute, each
as the pairing page does: one kept-alive connection, the next poll 1,000 ms after the
last one began. The pages start at evenly spread moments of the first second, as
windows opened at different times would (--aligned starts them all together, the
worst case for the game client's two kept connections).

Reports the helper's CPU per second of play, its private memory (Private_Clean +
Private_Dirty of /proc/PID/smaps_rollup, sampled every 100 ms) just after start and at
its peak, and VmHWM.

    bench/twenty_pages.py [--pages 20] [--seconds 60] [--aligned]
"""
import argparse
import sys
import threading
import time

import harness as h


def page_loop(token, start_at, end_at, counts, lock):
    conn = h.Connection()
    request = h.get_request("/snapshot", token)
    polls = failures = 0
    time.sleep(max(0.0, start_at - time.monotonic()))
    while True:
        began = time.monotonic()
        if began >= end_at:
            break
        try:
            status, reply = conn.request(request)
            failures += status != 200 or not reply.endswith(b'"status":"daze"}\n')
        except OSError:
            failures += 1
            conn = h.Connection()
        polls += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))
    conn.close()
    with lock:
        counts["polls"] += polls
        counts["failures"] += failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pages", type=int, default=20)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--aligned", action="store_true")
    a = p.parse_args()

    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game)
    try:
        pid = helper.pid
        at_start = {"private_kb": h.private_kb(pid), "rss_kb": h.status_kb(pid, "VmRSS"),
                    "hwm_kb": h.status_kb(pid, "VmHWM"), "smaps": h.memory_kb(pid)}
        tokens = [h.pair(f"{i:064x}") for i in range(a.pages)]
        after_pairing = h.private_kb(pid)

        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                m = h.memory_kb(pid)
                samples.append((m["Private_Clean"] + m["Private_Dirty"], m["Private_Dirty"]))
                stop.wait(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        counts = {"polls": 0, "failures": 0}
        lock = threading.Lock()
        handshakes = game.state()["handshakes"]
        before = h.CpuMark(pid)
        begin = time.monotonic() + 0.05
        end = begin + a.seconds
        pages = [threading.Thread(target=page_loop, args=(
            t, begin + (0 if a.aligned else i / a.pages), end, counts, lock)) for i, t in enumerate(tokens)]
        for t in pages:
            t.start()
        for t in pages:
            t.join()
        after = h.CpuMark(pid)
        stop.set()
        sampler.join()
        spent = after.since(before)
        at_end = {"private_kb": h.private_kb(pid), "rss_kb": h.status_kb(pid, "VmRSS"),
                  "hwm_kb": h.status_kb(pid, "VmHWM")}
        state = game.state()
    finally:
        helper.stop()
        game.stop()

    name = "twenty_pages_aligned" if a.aligned else "twenty_pages"
    result = h.save(name, {
        "pages": a.pages,
        "seconds": a.seconds,
        "aligned": a.aligned,
        **counts,
        **spent,
        "core_percent_stat": spent["cpu_s_stat"] / spent["wall_s"] * 100,
        "core_percent_sched": spent["cpu_s_sched"] / spent["wall_s"] * 100,
        "us_per_poll_sched": spent["cpu_s_sched"] / max(1, counts["polls"]) * 1e6,
        "game_handshakes": state["handshakes"] - handshakes,
        "private_kb_at_start": at_start["private_kb"],
        "private_kb_after_pairing": after_pairing,
        "private_kb_peak": max(p for p, _ in samples),
        "private_dirty_kb_peak": max(d for _, d in samples),
        "private_dirty_kb_at_start": at_start["smaps"]["Private_Dirty"],
        "private_clean_kb_at_start": at_start["smaps"]["Private_Clean"],
        "private_kb_samples": len(samples),
        "rss_kb_at_start": at_start["rss_kb"],
        "vm_hwm_kb_at_start": at_start["hwm_kb"],
        "vm_hwm_kb": at_end["hwm_kb"],
        "rss_kb_at_end": at_end["rss_kb"],
    })
    print(f"{a.pages} pages x {a.seconds:.0f} s{' (aligned)' if a.aligned else ''}: {counts['polls']} polls, "
          f"{counts['failures']} failed, {result['game_handshakes']} game handshakes")
    print(f"  helper CPU: {result['core_percent_stat']:.3f}% of one core (/proc/PID/stat), "
          f"{result['core_percent_sched']:.3f}% (scheduler's count); {result['us_per_poll_sched']:.0f} us per poll")
    print(f"  private memory: {result['private_kb_at_start']} kB just after start (dirty "
          f"{result['private_dirty_kb_at_start']}, clean {result['private_clean_kb_at_start']}), {after_pairing} kB after "
          f"pairing, peak {result['private_kb_peak']} kB (dirty {result['private_dirty_kb_peak']}) over {len(samples)} samples")
    print(f"  VmHWM {result['vm_hwm_kb']} kB (at start {result['vm_hwm_kb_at_start']} kB); "
          f"load average {' '.join(result['load_average'])}")
    return 1 if counts["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
