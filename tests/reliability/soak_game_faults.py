#!/usr/bin/python3
"""Soak of the helper against a game service that fails in every way it can.

Several paired pages poll /snapshot at once while the fake game service cycles
through: refusals (stopped), stalled heads and bodies, resets mid-body, oversized
and gzip-bomb bodies, foreign, expired and wrongly named certificates, plain text
instead of TLS, TLS 1.1 only, status 500, a redirect, and working answers. Every
poll must get the status its fault calls for, /diagnostics the detailed category;
afterwards the helper's descriptors, memory and sockets must be back where they
started.

    soak_game_faults.py --polls 10000 [--pages 8]

Uses the testbed helper named by VELMORRA_TESTBED (default: the release build), started
through VELMORRA_RUNNER when set: the Windows testbed runs under Wine, and its sockets
are then counted where Wine keeps them, in Wine's server. That server can keep a socket
of a program killed earlier, so start it afresh for the soak
(tests/wine/run-exe.sh --stop).
Exits 0 when everything held, 1 otherwise; prints the figures either way.
"""
import argparse
import concurrent.futures
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402
from support import e2e  # noqa: E402

# Faults whose cost is the game's time limit (2.5 s a poll): one poll per page per cycle.
STALLS = {"stall-head", "stall-body"}

# (name, how to set it, snapshot status, diagnostic category, the fake's counter that
# must grow by exactly one per poll: proof that each poll met the fault, read once,
# not retried and no redirect followed). The order matters: a working phase leaves
# up to two kept connections, which would carry the next phase's first polls past a
# certificate, plain-text or TLS-version fault (those act at the handshake), so each
# such phase follows one that leaves none.
PHASES = [
    ("ok", {"mode": "ok"}, "daze", "daze", "requests"),
    ("status 500", {"mode": "status:500"}, "waiting", "game-data-unavailable", "requests"),
    ("foreign root", {"cert": "other"}, "certificate-error", "certificate-error", "failedHandshakes"),
    ("plain text instead of TLS", {"mode": "garbage"}, "waiting", "game-data-unavailable", "accepted"),
    ("ok", {"mode": "ok"}, "daze", "daze", "requests"),
    ("redirect", {"mode": "redirect"}, "waiting", "game-data-unavailable", "requests"),
    ("expired certificate", {"cert": "expired"}, "certificate-error", "certificate-error", "failedHandshakes"),
    ("TLS 1.1 only", {"mode": "tls1.1-only"}, "waiting", "game-data-unavailable", "failedHandshakes"),
    ("ok", {"mode": "ok"}, "daze", "daze", "requests"),
    ("reset mid-body", {"mode": "reset-mid-body"}, "waiting", "game-data-unavailable", "requests"),
    ("certificate for localhost", {"cert": "localhost"}, "certificate-error", "certificate-error", "failedHandshakes"),
    ("refused (game stopped)", {"stopped": True}, "waiting", "game-data-unavailable", None),
    ("ok", {"mode": "ok"}, "daze", "daze", "requests"),
    ("body of 1,000,001 bytes", {"mode": "size:1000001"}, "waiting", "game-data-unavailable", "requests"),
    ("gzip bomb", {"mode": "gzip-bomb"}, "waiting", "game-data-unavailable", "requests"),
    ("stalled head", {"mode": "stall-head"}, "waiting", "game-timeout", "requests"),
    ("stalled body", {"mode": "stall-body"}, "waiting", "game-data-unavailable", "requests"),
]


class Game:
    """The fake game service on one port for the whole soak, stopped and started again."""

    def __init__(self, pki, body):
        self.pki, self.body = pki, body
        self.fake = e2e.FakeGame(pki, body=body)
        self.port = self.fake.port

    def apply(self, setting):
        if setting.get("stopped"):
            self.fake.stop()
            self.fake = None
            return
        if self.fake is None:
            self.fake = e2e.FakeGame(self.pki, port=self.port, body=self.body)
        cert = self.pki / f"{setting.get('cert', 'server')}.pem"
        self.fake.control_get(f"/set?mode={setting.get('mode', 'ok')}&cert={cert}")

    def counters(self):
        return self.fake.control_get("/state") if self.fake is not None else None

    def stop(self):
        if self.fake is not None:
            self.fake.stop()


def plan(polls, pages):
    """Polls per phase, cycle after cycle, adding up to exactly `polls`."""
    stall_phases = sum(1 for p in PHASES if p[1].get("mode") in STALLS)
    others = len(PHASES) - stall_phases
    cycles = max(2, round(polls / 700))
    per_cycle_stalls = stall_phases * pages
    rest = polls - cycles * per_cycle_stalls
    if rest < cycles * others:
        raise SystemExit(f"--polls {polls} is too few for {cycles} cycles with {pages} pages")
    counts, share = [], rest // (cycles * others)
    extra = rest - share * cycles * others
    for _ in range(cycles):
        for phase in PHASES:
            if phase[1].get("mode") in STALLS:
                counts.append((phase, pages))
            else:
                counts.append((phase, share + (1 if extra > 0 else 0)))
                extra -= 1
    assert sum(n for _, n in counts) == polls
    return counts


def run_phase(pool, pages, phase, n):
    """n polls spread over the pages, each page polling in turn; returns the mismatches."""
    name, want = phase[0], phase[2]
    share = [n // len(pages) + (1 if i < n % len(pages) else 0) for i in range(len(pages))]

    def work(page, count):
        wrong = []
        for _ in range(count):
            try:
                status, body = page.poll()
                got = body.get("status") if status == 200 else f"HTTP {status} {body!r}"
            except OSError as error:
                got = f"no reply: {error!r}"
            if got != want:
                wrong.append((name, want, got))
        return wrong

    futures = [pool.submit(work, page, count) for page, count in zip(pages, share) if count]
    return [w for f in futures for w in f.result()]


def soak(polls, pages_count=8, workdir=None, say=print):
    """Runs the soak; returns a dict of figures and a list of problems (empty when all held)."""
    support.raise_fd_limit()
    work = Path(workdir or tempfile.mkdtemp(prefix="velmorra-soak-"))
    pki = support.make_pki(work / "pki")
    body = support.write_live_document(work)
    game = Game(pki, body)
    helper = None
    problems = []
    figures = {"polls": polls, "pages": pages_count}
    try:
        env = {"VELMORRA_TESTBED_GAME_CA": str(pki / "ca.pem"), "VELMORRA_TESTBED_GAME_PORT": str(game.port)}
        helper = support.start_helper(work, env=env)
        pid = helper.proc.pid
        pages = support.pair_pages(pages_count)
        with concurrent.futures.ThreadPoolExecutor(pages_count) as pool:
            # Warm up: the first TLS connections and the allocator's first arenas.
            problems += run_phase(pool, pages, PHASES[0], 4 * pages_count)
            for page in pages:
                page.close()
            before = support.settle(pid, lambda r: r.quiet(), game.port)
            figures["before"] = repr(before)
            say(f"soak: before: {before}")
            if not before.quiet():
                problems.append(f"sockets besides the helper's before the soak: {before.others()}, "
                                f"stray socket fds {before.stray_sockets}")

            started = time.monotonic()
            done = 0
            per_fault = {}
            for phase, n in plan(polls, pages_count):
                per_fault[phase[0]] = per_fault.get(phase[0], 0) + n
                name, setting, _, category, counter = phase
                game.apply(setting)
                start = game.counters()
                wrong = run_phase(pool, pages, phase, n)
                if counter:
                    # The fake counts a stalled connection's request as soon as it has read it.
                    support.wait_for(lambda: game.counters()[counter] - start[counter] >= n)
                    grown = game.counters()[counter] - start[counter]
                    # A kept connection reset before any of the reply could be read (Wine may
                    # drop what had arrived) looks like one the game closed while idle, and
                    # the request goes once more on a new connection: at most once for each
                    # of the two connections the helper keeps.
                    retries = 2 if name == "reset mid-body" else 0
                    if not n <= grown <= n + retries:
                        problems.append(f"{name}: {counter} grew by {grown}, not once per poll ({n})")
                problems += wrong[:5] + ([f"... {len(wrong) - 5} more in {name}"] if len(wrong) > 5 else [])
                # Each page's session keeps the category of its own last poll.
                for page in pages[:n]:
                    reply, doc = e2e.token_get("/diagnostics", page.token)
                    if doc is None or doc.get("gameStatus") != category:
                        problems.append((name, "diagnostics", category, reply.status, doc and doc.get("gameStatus")))
                        break
                done += n
            figures["seconds"] = round(time.monotonic() - started, 1)
            figures["polls done"] = done
            figures["polls per fault"] = per_fault
        game.apply({"mode": "ok"})

        # Pages gone: what the helper still holds must be what it held at the start.
        for page in pages:
            page.close()
        after = support.settle(pid, lambda r: r.quiet() and r.fds_besides_game <= before.fds_besides_game,
                               game.port)
        figures["after"] = repr(after)
        say(f"soak: after:  {after}")
        if helper.proc.poll() is not None:
            problems.append(f"helper ended with {helper.proc.returncode}")
        if not after.quiet():
            problems.append(f"connections left open: {after.others()}, stray socket fds {after.stray_sockets}")
        if len(after.game_connections) > 2 or any(s[0] != "ESTABLISHED" for s in after.game_connections):
            problems.append(f"game connections beyond the two kept idle ones: {after.game_connections}")
        if after.fds_besides_game > before.fds_besides_game:
            problems.append(f"descriptors grew: {before.fds_besides_game} -> {after.fds_besides_game}")
        growth = after.rss_kib - before.rss_kib
        figures["rss growth KiB"] = growth
        # Freed game bodies (up to 1 MB each, several at once) stay in the allocator's arenas.
        if not support.sanitizer_build(pid) and growth > 16 * 1024:
            problems.append(f"resident memory grew by {growth} KiB")
    finally:
        if helper is not None:
            helper.stop()
        game.stop()
    return figures, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--polls", type=int, default=10000)
    parser.add_argument("--pages", type=int, default=8, help="paired pages polling at once (at most 20)")
    args = parser.parse_args()
    figures, problems = soak(args.polls, args.pages)
    for key, value in figures.items():
        print(f"{key}: {value}")
    for problem in problems:
        print(f"PROBLEM: {problem}")
    print("soak held" if not problems else f"soak failed: {len(problems)} problems")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
