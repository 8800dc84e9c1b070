#!/usr/bin/python3
"""Latency the helper adds: a paired page's /snapshot beside a direct read of the fake
game's document, taking turns in one run. The driver reads both with the same code on
kept-alive connections (the direct read over TLS, as the helper reads it), so the
difference is the helper's hop: its HTTP request, its own TLS read of the document,
the decode, reduction and encoding, and its reply.

    bench/latency.py [--pairs 1000] [--gap-ms 10]
"""
import argparse
import sys
import time

import harness as h

TARGET = "/liveclientdata/allgamedata"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pairs", type=int, default=1000)
    p.add_argument("--gap-ms", type=float, default=10)
    a = p.parse_args()

    pki = h.pki()
    game = h.FakeGame(pki, h.live_document())
    helper = h.Helper(game)
    direct_ms, snapshot_ms = [], []
    failures = 0
    try:
        token = h.pair()
        page = h.Connection()
        poll = h.get_request("/snapshot", token)
        direct = h.Connection(game.port, tls_ca=pki / "ca.pem")
        read = (f"GET {TARGET} HTTP/1.1\r\nHost: 127.0.0.1:{game.port}\r\nAccept-Encoding: gzip\r\n\r\n").encode()
        for _ in range(20):
            page.request(poll)
            direct.request(read)
        for _ in range(a.pairs):
            t0 = time.perf_counter_ns()
            status, body = direct.request(read)
            t1 = time.perf_counter_ns()
            failures += status != 200 or len(body) < 1000
            time.sleep(a.gap_ms / 2000)
            t2 = time.perf_counter_ns()
            status, reply = page.request(poll)
            t3 = time.perf_counter_ns()
            failures += status != 200 or not reply.endswith(b'"status":"daze"}\n')
            direct_ms.append((t1 - t0) / 1e6)
            snapshot_ms.append((t3 - t2) / 1e6)
            time.sleep(a.gap_ms / 2000)
        page.close()
        direct.close()
    finally:
        helper.stop()
        game.stop()

    stats = {}
    for name, values in (("direct", direct_ms), ("snapshot", snapshot_ms)):
        stats[name] = {f"p{q}": h.percentile(values, q) for q in (50, 90, 99)}
    added = {q: stats["snapshot"][q] - stats["direct"][q] for q in ("p50", "p90", "p99")}
    result = h.save("latency", {"pairs": a.pairs, "gap_ms": a.gap_ms, "failures": failures, "ms": stats,
                                "added_ms": added})
    print(f"latency, {a.pairs} pairs of reads taking turns, {failures} failed (ms):")
    for name in ("direct", "snapshot"):
        print(f"  {name:8}  " + "  ".join(f"{q} {v:.3f}" for q, v in stats[name].items()))
    print("  added     " + "  ".join(f"{q} {v:.3f}" for q, v in added.items()))
    print(f"  load average {' '.join(result['load_average'])}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
