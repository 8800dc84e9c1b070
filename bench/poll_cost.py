#!/usr/bin/python3
"""CPU of the whole helper process per /snapshot: one paired page polls 1,000 times
over one kept-alive connection while the fake game serves the live sample over a
kept-alive TLS connection. Polls run back to back (the CPU per poll does not depend
on the pace; twenty_pages.py measures at the page's pace).

    bench/poll_cost.py [--polls 1000] [--document live|long] [--interval-ms 0] [--wine TESTBED.exe]

--interval-ms paces the polls (the next begins that long after the last one began),
to show what an idle gap between polls adds (cold caches, wake-ups).
--wine runs the Windows testbed under Wine, on a fresh Wine server started here (so
run it in a private network namespace), and counts the program's CPU and the Wine
server's apart: under Wine every system-level request of the program is work of the
server's as well.
"""
import argparse
import sys
import time

import harness as h


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--polls", type=int, default=1000)
    p.add_argument("--document", choices=["live", "long"], default="live")
    p.add_argument("--interval-ms", type=float, default=0)
    p.add_argument("--wine", help="a Windows testbed to run under Wine")
    a = p.parse_args()

    body = h.live_document() if a.document == "live" else h.long_document()
    if a.wine:
        h.wine_server("--stop")
        h.wine_server("--keep-server")
    game = h.FakeGame(h.pki(), body)
    helper = h.Helper(game, exe=a.wine, wine=bool(a.wine))
    server = h.wine_server_pid() if a.wine else None
    try:
        token = h.pair()
        page = h.Connection()
        poll = h.get_request("/snapshot", token)
        # The first polls pay for the TLS handshake with the game and warm the allocator.
        for _ in range(10):
            status, reply = page.request(poll)
            if status != 200 or not reply.endswith(b'"status":"daze"}\n'):
                sys.exit(f"warm-up poll failed: {status} {reply[:80]!r}")
        handshakes = game.state()["handshakes"]
        before = h.CpuMark(helper.pid)
        server_before = h.CpuMark(server) if server else None
        failures = 0
        for _ in range(a.polls):
            began = time.monotonic()
            status, reply = page.request(poll)
            failures += status != 200 or not reply.endswith(b'"status":"daze"}\n')
            if a.interval_ms:
                time.sleep(max(0.0, a.interval_ms / 1000 - (time.monotonic() - began)))
        after = h.CpuMark(helper.pid)
        spent = after.since(before)
        server_spent = h.CpuMark(server).since(server_before) if server else None
        state = game.state()
        page.close()
    finally:
        helper.stop()
        game.stop()
        if a.wine:
            h.wine_server("--stop")

    name = f"poll_cost_{a.document}" + (f"_every_{a.interval_ms:g}ms" if a.interval_ms else "") + \
        ("_wine" if a.wine else "")
    result = h.save(name, {
        "interval_ms": a.interval_ms,
        "document_bytes": body.stat().st_size,
        "polls": a.polls,
        "failures": failures,
        "new_game_handshakes": state["handshakes"] - handshakes,
        **spent,
        "us_per_poll_stat": spent["cpu_s_stat"] / a.polls * 1e6,
        "us_per_poll_sched": spent["cpu_s_sched"] / a.polls * 1e6,
        "tick_resolution_us_per_poll": 1e6 / h.TICK / a.polls,
        **({"wine_testbed": a.wine, "wine_server": server_spent,
            "wine_server_us_per_poll_sched": server_spent["cpu_s_sched"] / a.polls * 1e6} if a.wine else {}),
    })
    pace = f"one every {a.interval_ms:g} ms" if a.interval_ms else "back to back"
    print(f"poll cost ({a.document} document, {result['document_bytes']} bytes), {a.polls} polls {pace}, "
          f"{failures} failed, {result['new_game_handshakes']} new game handshakes")
    print(f"  helper CPU per poll: {result['us_per_poll_stat']:.0f} us (/proc/PID/stat, "
          f"+-{result['tick_resolution_us_per_poll']:.0f} us tick resolution); "
          f"{result['us_per_poll_sched']:.0f} us (scheduler's ns count); user {result['user_s_stat'] / a.polls * 1e6:.0f} us, "
          f"system {result['system_s_stat'] / a.polls * 1e6:.0f} us")
    if a.wine:
        print(f"  Wine's server CPU per poll: {server_spent['cpu_s_stat'] / a.polls * 1e6:.0f} us (/proc/PID/stat); "
              f"{result['wine_server_us_per_poll_sched']:.0f} us (scheduler's ns count); program and server together "
              f"{result['us_per_poll_sched'] + result['wine_server_us_per_poll_sched']:.0f} us")
    print(f"  {spent['context_switches'] / a.polls:.1f} context switches per poll; wall {spent['wall_s']:.2f} s, load average {' '.join(result['load_average'])}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
