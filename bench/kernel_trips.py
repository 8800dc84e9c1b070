#!/usr/bin/python3
"""Trips into the kernel per /snapshot, by name: the system calls of the Linux helper
(`strace -f -c` attached for the polls alone), and the requests that the Windows
testbed makes to Wine's server (a server of our own that logs every request; under
Wine each one is a round trip, as each system call is a kernel transition on
Windows). Polls run back to back, and each after a 50 ms pause. These counts do not
move with the machine's load.

    bench/kernel-trips.sh [--polls 100] [--linux TESTBED | --no-linux] [--wine TESTBED.exe]

Run through kernel-trips.sh, which makes the private network namespace.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import time

import harness as h

PAUSE = 0.05
# "0024: recv_socket( ... )" is a request of thread 0024; its reply reads "recv_socket() = ...".
REQUEST = re.compile(r"^([0-9a-f]{4,8}): ([a-z_0-9]+)\( ")
THREAD = re.compile(r"^([0-9a-f]{4,8}): init_(?:first_)?thread\( .*?unix_tid=(\d+)")


def polls(helper, count, pause, measure):
    """Pairs, warms up, then runs `count` polls inside measure(); returns what it gives."""
    token = h.pair()
    page = h.Connection()
    request = h.get_request("/snapshot", token)

    def run():
        for _ in range(count):
            if pause:
                time.sleep(pause)
            status, reply = page.request(request)
            if status != 200 or not reply.endswith(b'"status":"daze"}\n'):
                sys.exit(f"poll failed: {status} {reply[:80]!r}")

    try:
        for _ in range(10):
            page.request(request)
        return measure(run)
    finally:
        page.close()


def linux(exe, count, pause):
    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game, exe=exe)
    out = h.WORK / "kernel-trips.strace"

    def measure(run):
        tracer = subprocess.Popen(["strace", "-f", "-c", "-p", str(helper.pid), "-o", str(out)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached: the helper's wait is interrupted once, before the polls
        run()
        time.sleep(0.2)
        tracer.send_signal(2)
        tracer.wait()
        counts = collections.Counter()
        for line in out.read_text().splitlines():
            cols = line.split()
            if len(cols) >= 5 and cols[3].isdigit() and cols[-1] != "total":
                counts[cols[-1]] += int(cols[3])
        return counts

    try:
        return polls(helper, count, pause, measure)
    finally:
        helper.stop()
        game.stop()


def wine(exe, count, pause):
    log = h.WORK / "kernel-trips.wineserver.log"
    h.wine_server("--stop")
    h.wine_server("--keep-server")  # prepares the prefix and starts its services
    h.wine_server("--stop")
    with open(log, "wb") as sink:
        server = subprocess.Popen([h.WINE_SERVER, "-f", "-p", "-d1"], stderr=sink,
                                  env={**os.environ, "WINEPREFIX": str(h.WINE_PREFIX)})
    game = h.FakeGame(h.pki(), h.live_document())
    helper = None
    try:
        time.sleep(1)
        helper = h.Helper(game, exe=exe, wine=True)
        marks = []

        def measure(run):
            time.sleep(0.5)
            marks.append(log.stat().st_size)
            run()
            time.sleep(0.5)
            marks.append(log.stat().st_size)

        polls(helper, count, pause, measure)
        ours = helper.threads()
    finally:
        if helper:
            helper.stop()
        game.stop()
        server.terminate()
        server.wait()
    # Wine's thread ids of the helper's threads, from their first requests.
    text = log.read_bytes()
    mine = set()
    for line in text[:marks[0]].decode("latin-1").splitlines():
        m = THREAD.match(line)
        if m and int(m.group(2)) in ours:
            mine.add(m.group(1))
    counts, others = collections.Counter(), 0
    for line in text[marks[0]:marks[1]].decode("latin-1").splitlines():
        m = REQUEST.match(line)
        if m:
            if m.group(1) in mine:
                counts[m.group(2)] += 1
            else:
                others += 1
    return counts, others


def show(title, counts, count, unit):
    total = sum(counts.values()) / count
    parts = ", ".join(f"{name} {n / count:.1f}" for name, n in counts.most_common() if n / count >= 0.05)
    print(f"{title}: {total:.1f} {unit} per poll: {parts}")
    return {"per_poll": total, "by_name": {name: n / count for name, n in counts.most_common()}}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--polls", type=int, default=100)
    p.add_argument("--linux", help="Linux testbed (default: the benchmarks' build)")
    p.add_argument("--no-linux", action="store_true", help="Wine alone")
    p.add_argument("--wine", help="Windows testbed to run under Wine")
    p.add_argument("--name", default="kernel_trips", help="name of the results file")
    a = p.parse_args()
    result = {"polls": a.polls}
    exe = a.linux or str(h.testbed_path())
    for label, pause in (("back to back", 0), ("after a 50 ms pause", PAUSE)):
        key = "back_to_back" if not pause else "after_pause"
        if not a.no_linux:
            result[f"linux_{key}"] = show(f"Linux, {label}", linux(exe, a.polls, pause), a.polls, "system calls")
        if a.wine:
            counts, others = wine(a.wine, a.polls, pause)
            result[f"wine_{key}"] = show(f"Wine, {label}", counts, a.polls, "wineserver requests")
            result[f"wine_{key}"]["other_processes_per_poll"] = others / a.polls
    h.save(a.name, {**result, "linux_testbed": None if a.no_linux else exe, "wine_testbed": a.wine})
    return 0


if __name__ == "__main__":
    sys.exit(main())
