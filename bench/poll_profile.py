#!/usr/bin/python3
"""Where one poll's CPU goes, summed by function groups, two ways:

- callgrind: the testbed under valgrind serves ~200 polls of the live sample (after a
  warm-up that is not counted); instructions in user space only. Valgrind counts each
  byte that `rep movsb` moves as one instruction, so the large copies (memcpy) weigh
  far more here than in time.
- perf: the native testbed serves 3,000 polls while `perf record -e cpu-clock`
  samples it in user space (the kernel's part is the system time of poll_cost.py).

    bench/poll_profile.py [--polls 200] [--perf-polls 3000]
"""
import argparse
import re
import subprocess
import sys
import time
from collections import defaultdict

import harness as h

# First match wins; a function is placed by its object file first, then by its name.
GROUPS = [
    ("OpenSSL (libssl, libcrypto)", lambda obj, fn: re.search(r"libssl|libcrypto", obj)),
    ("decode / sanitize / encode", lambda obj, fn: re.search(
        r"velmorra::game::(decodeGame|sanitize|writeSnapshot|encodeSnapshot|foldEquals|repairUtf8|codePoint)"
        r"|velmorra::game::\(anonymous namespace\)::(handler|member|readFloating|cut|keptItems|decimal)"
        r"|velmorra::json::|boost::json::", fn)),
    ("Beast / Asio (HTTP server and client, TLS stream, event loop)", lambda obj, fn: re.search(
        r"boost::beast|boost::asio|velmorra::bridge::|velmorra::game::(readGame|\(anonymous namespace\)::"
        r"(fetch|exchange|stillOpen|openConnection))|velmorra::game::gameClient", fn)),
    ("zlib", lambda obj, fn: re.search(r"libz\.so", obj)),
    # With the kernel's own samples out of reach, what is left of a system call in
    # user space lands on libc's thin wrapper around it.
    ("system call wrappers (user side only)", lambda obj, fn: re.search(r"libc\.so", obj) and re.match(
        r"(epoll_wait|epoll_ctl|timerfd_settime|__libc_sendmsg|__libc_recvmsg|__GI___ioctl|ioctl|__libc_read|"
        r"__libc_write|read|write|recvmsg|sendmsg|__libc_recv|__libc_send|recv|send|__GI___close|accept4|"
        r"__GI___clock_gettime|clock_gettime)", fn)),
    ("libc memory (malloc, free, memcpy, memmove, memset)", lambda obj, fn: re.search(r"libc\.so", obj) and re.search(
        r"malloc|free|memcpy|memmove|memset|realloc|calloc|tcache|_int_|cfree", fn)),
]
KERNEL = "kernel (system calls, loopback TCP, scheduling)"
OTHER = "other (libc, libstdc++, loader, the rest)"


def group_of(obj, fn):
    if "kernel" in obj:
        return KERNEL
    return next((g for g, test in GROUPS if test(obj, fn)), OTHER)


def functions(profile):
    """(exclusive instructions, object, function) for every function in a callgrind file."""
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", "--show-percs=no", profile],
                         capture_output=True, text=True, check=True).stdout
    total = int(re.search(r"([\d,]+)\s+PROGRAM TOTALS", out).group(1).replace(",", ""))
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(\S*?):(.*?)(?: \[(.*)\])?$", line)
        if not m or m.group(2) in ("", "PROGRAM TOTALS"):
            continue
        try:
            cost = int(m.group(1).replace(",", ""))
        except ValueError:
            continue
        # A dump taken mid-run lists the frames still on the stack (main and what
        # called it) with everything below them: those are not costs of their own.
        if cost < total:
            rows.append((cost, m.group(4) or m.group(2), m.group(3)))
    return rows


def serve_polls(helper, polls):
    token = h.pair()
    page = h.Connection()
    request = h.get_request("/snapshot", token)
    for _ in range(10):
        page.request(request)
    return page, request


def perf_pass(polls, interval_ms=0):
    data = h.WORK / "poll.perf"
    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game)
    try:
        page, request = serve_polls(helper, polls)
        recorder = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-p", str(helper.pid),
                                     "-o", str(data)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        failures = 0
        before = h.CpuMark(helper.pid)
        for _ in range(polls):
            began = time.monotonic()
            status, reply = page.request(request)
            failures += status != 200 or not reply.endswith(b'"status":"daze"}\n')
            if interval_ms:
                time.sleep(max(0.0, interval_ms / 1000 - (time.monotonic() - began)))
        spent = h.CpuMark(helper.pid).since(before)
        recorder.send_signal(2)
        recorder.wait()
        page.close()
    finally:
        helper.stop()
        game.stop()
    out = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children", "--sort", "dso,sym",
                          "--percent-limit", "0", "-q"], capture_output=True, text=True, check=True).stdout
    groups = defaultdict(float)
    top = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$", line)
        if not m:
            continue
        share, obj, fn = float(m.group(1)) / 100, m.group(2), m.group(4).strip()
        if m.group(3) == "k":
            obj = "[kernel]"
        groups[group_of(obj, fn)] += share
        top.append((share, obj, fn))
    return failures, groups, sorted(top, reverse=True)[:15], spent


def callgrind_pass(polls):
    h.WORK.mkdir(parents=True, exist_ok=True)
    for old in h.WORK.glob("poll.callgrind*"):
        old.unlink()
    profile = h.WORK / "poll.callgrind"
    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game, prefix=["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}"])
    try:
        page, request = serve_polls(helper, polls)
        # Start-up, pairing and the warm-up are not counted.
        subprocess.run(["callgrind_control", "--zero", str(helper.pid)], check=True, capture_output=True)
        failures = 0
        for _ in range(polls):
            status, reply = page.request(request)
            failures += status != 200 or not reply.endswith(b'"status":"daze"}\n')
        subprocess.run(["callgrind_control", "--dump", str(helper.pid)], check=True, capture_output=True)
        page.close()
        time.sleep(1)
    finally:
        helper.stop()
        game.stop()
    dumps = sorted(h.WORK.glob("poll.callgrind.*"), key=lambda f: f.stat().st_mtime)
    rows = functions(str(dumps[-1]))
    groups = defaultdict(int)
    for cost, obj, fn in rows:
        groups[group_of(obj, fn)] += cost
    total = sum(groups.values())
    return failures, {
        "polls": polls,
        "instructions_per_poll": total / polls,
        "groups": {g: {"instructions_per_poll": c / polls, "share": c / total} for g, c in
                   sorted(groups.items(), key=lambda kv: -kv[1])},
        "top_functions": [{"instructions_per_poll": c / polls, "object": o, "function": f[:160]}
                          for c, o, f in sorted(rows, reverse=True)[:15]],
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--polls", type=int, default=200)
    p.add_argument("--perf-polls", type=int, default=3000)
    p.add_argument("--perf-interval-ms", type=float, default=0,
                   help="pace the perf pass's polls (an idle gap before each, as pages have)")
    p.add_argument("--perf-only", action="store_true")
    a = p.parse_args()

    failures = 0
    result = {}
    if not a.perf_only:
        failures, result = callgrind_pass(a.polls)
        print(f"callgrind, {a.polls} polls ({failures} failed): {result['instructions_per_poll']:,.0f} instructions per poll")
        for g, v in result["groups"].items():
            print(f"  {v['share'] * 100:5.1f}%  {v['instructions_per_poll']:>10,.0f}  {g}")
        print("  top functions (instructions per poll):")
        for t in result["top_functions"]:
            print(f"    {t['instructions_per_poll']:>9,.0f}  {t['function'][:110]}")
    if a.perf_polls:
        perf_failures, groups, top, spent = perf_pass(a.perf_polls, a.perf_interval_ms)
        failures += perf_failures
        user_us = spent["user_s_stat"] / a.perf_polls * 1e6
        system_us = spent["system_s_stat"] / a.perf_polls * 1e6
        result.update(perf_polls=a.perf_polls, perf_interval_ms=a.perf_interval_ms, perf_cpu=spent,
                      perf_user_us_per_poll=user_us, perf_system_us_per_poll=system_us,
                      perf_groups=dict(sorted(groups.items(), key=lambda kv: -kv[1])),
                      perf_top=[{"share": s_, "object": o, "function": f[:160]} for s_, o, f in top])
        pace = f"one every {a.perf_interval_ms:g} ms" if a.perf_interval_ms else "back to back"
        print(f"perf (cpu-clock samples in user space), {a.perf_polls} polls {pace}; helper CPU per poll under perf: "
              f"user {user_us:.0f} us, system {system_us:.0f} us")
        for g, v in result["perf_groups"].items():
            print(f"  {v * 100:5.1f}%  {v * user_us:6.0f} us  {g}")
        print("  top functions (share of samples):")
        for t in result["perf_top"]:
            print(f"    {t['share'] * 100:5.1f}%  {t['object'][:20]:20}  {t['function'][:100]}")
    name = "poll_profile" + (f"_every_{a.perf_interval_ms:g}ms" if a.perf_interval_ms else "")
    h.save(name, dict(result, failures=failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
