#!/usr/bin/python3
"""Hostile senders (tests/reliability/hostile_senders.py) against the helper and against
a helper of the same design on Go's net/http (bench/peers): for each sender, the peak
growth of resident memory, the slowest answer to another connection asking GET /x
every 0.25 s meanwhile, and how long the hostile connection was held (game-side
senders: from the poll until the game connection was let go). Crowds (32 senders of
one kind at once; --only "32 " picks them) are held until the last of them is let
go, and their other connection is a new one each time, as a page opened meanwhile.

    bench/hostile.py [--wine build/windows/velmorra-daze-testbed.exe [--no-linux]] [--no-go]
                     [--watch 20] [--only TEXT] [--name hostile]

Each sender meets a freshly started process and is watched for up to --watch seconds.
Targets: the testbed (VELMORRA_TESTBED, default build/perf/velmorra-daze-testbed), the
Go peer built here for Linux, and with --wine the Windows testbed and the Go peer's
Windows build under Wine (in WINEPREFIX, default build/windows/wineprefix, on a Wine
server started afresh). Run it in a private network namespace:
    unshare -rn sh -c 'ip link set lo up && exec bench/hostile.py'
Figures land in build/perf/bench-results/hostile.json, and a table is printed.
"""
import argparse
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness

sys.path.insert(0, str(harness.REPO / "tests" / "reliability"))
import hostile_senders  # noqa: E402
import support  # noqa: E402
from support import e2e  # noqa: E402


def build_go_peer(goos="linux"):
    """The Go peer, with the standard library alone, as tests/oracle is built."""
    out = harness.BUILD / "go-peer"
    exe = out / ("velmorra-go-peer.exe" if goos == "windows" else "velmorra-go-peer")
    env = dict(os.environ, GOCACHE=str(out / "go-cache"), GOPATH=str(out / "go-path"), GOPROXY="off",
               GOFLAGS="-mod=mod", GO111MODULE="on", CGO_ENABLED="0", GOOS=goos, GOARCH="amd64")
    subprocess.run(["go", "build", "-trimpath", "-o", str(exe), "."], cwd=harness.REPO / "bench" / "peers",
                   env=env, check=True)
    return exe


class GoPeer:
    def __init__(self, exe, wine, game=None, pki=None):
        harness.wait_port_free()
        env = dict(os.environ)
        if game:
            env.update(VELMORRA_PEER_GAME_CA=str(pki / "ca.pem"), VELMORRA_PEER_GAME_PORT=str(game.port))
        prefix = [str(harness.WINE_RUNNER)] if wine else []
        self.proc = subprocess.Popen([*prefix, str(exe)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        while not harness.port_open():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{exe} did not start serving")
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


@contextlib.contextmanager
def started(target, workdir, pki, game=None):
    """The target's process, reading `game` when given; yields its process id."""
    kind, exe, wine = target["kind"], target["exe"], target["wine"]
    if kind == "go":
        peer = GoPeer(exe, wine, game, pki)
        try:
            yield peer.proc.pid
        finally:
            peer.stop()
        return
    saved = os.environ.get("VELMORRA_RUNNER")
    os.environ["VELMORRA_RUNNER"] = str(harness.WINE_RUNNER) if wine else ""
    try:
        helper = support.start_helper(workdir, env=e2e.game_env(pki, game) if game else None, exe=str(exe))
    finally:
        if saved is None:
            del os.environ["VELMORRA_RUNNER"]
        else:
            os.environ["VELMORRA_RUNNER"] = saved
    try:
        yield helper.proc.pid
    finally:
        helper.stop()
        harness.wait_port_free()


def measure(target, sender, workdir, pki, document, watch):
    if isinstance(sender, hostile_senders.Crowd):
        with started(target, workdir, pki) as pid:
            return hostile_senders.run_crowd(sender, pid, watch, probe_timeout=watch + 10)
    if isinstance(sender, hostile_senders.Sender):
        with started(target, workdir, pki) as pid:
            return hostile_senders.run_sender(sender, pid, watch, probe_timeout=watch + 10)
    game = e2e.FakeGame(pki, body=document)
    try:
        with started(target, workdir, pki, game) as pid:
            page = support.pair_pages(1)[0]
            page.timeout = watch + 10
            status = page.poll()[1]["status"]
            if status != "daze":
                raise RuntimeError(f"{target['name']}: the first poll got {status}")
            try:
                return hostile_senders.run_game_sender(sender, pid, page, game, watch, probe_timeout=watch + 10)
            finally:
                page.close()
    finally:
        game.stop()


def probe_bound(sender, target):
    if isinstance(sender, hostile_senders.Crowd):
        return hostile_senders.CROWD_PROBE_BOUND["windows" if target["wine"] else "linux"]
    return 1.0


def cell(out, watch):
    if out is None:
        return "—"
    held = f"> {watch:.0f} s" if out.held is None else f"{out.held:.2f} s"
    return f"{out.peak_growth_kib / 1024:.1f} MB, {out.probe_slowest:.2f} s, {held}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wine", help="the Windows testbed, run under Wine (the Go peer's Windows build too)")
    parser.add_argument("--no-go", action="store_true", help="leave out the Go peer")
    parser.add_argument("--no-linux", action="store_true", help="only the Windows programs (with --wine)")
    parser.add_argument("--watch", type=float, default=20.0, help="seconds each sender is watched at most")
    parser.add_argument("--only", default="", help="only senders whose name holds this text")
    parser.add_argument("--name", default="hostile", help="name of the figures file")
    args = parser.parse_args()

    support.raise_fd_limit()
    targets = []
    if not args.no_linux:
        targets.append(dict(name="helper, Linux", kind="helper", exe=harness.testbed_path(), wine=False))
    if args.wine:
        targets.append(dict(name="helper, Wine", kind="helper", exe=Path(args.wine).resolve(), wine=True))
    if not args.no_go and not shutil.which("go"):
        print("hostile: go is missing (apt-get install golang-go); the Go peer is left out", file=sys.stderr)
    elif not args.no_go:
        if not args.no_linux:
            targets.append(dict(name="Go net/http, Linux", kind="go", exe=build_go_peer(), wine=False))
        if args.wine:
            targets.append(dict(name="Go net/http, Wine", kind="go", exe=build_go_peer("windows"), wine=True))
    if args.wine:
        harness.wine_server("--stop")
        harness.wine_server("--keep-server")

    every = hostile_senders.SENDERS + hostile_senders.GAME_SENDERS + hostile_senders.CROWDS
    senders = [s for s in every if args.only in s.name]
    workdir = Path(tempfile.mkdtemp(prefix="velmorra-hostile-"))
    pki = harness.pki()
    document = support.write_live_document(workdir)
    rows = []
    try:
        for sender in senders:
            row = {"sender": sender.name, "limit_s": sender.limit, "targets": {}}
            for target in targets:
                out = measure(target, sender, workdir, pki, document, args.watch)
                row["targets"][target["name"]] = dict(
                    peak_growth_kib=out.peak_growth_kib, other_slowest_s=round(out.probe_slowest, 3),
                    other_requests=out.probes, held_s=None if out.held is None else round(out.held, 3),
                    replies=out.replies, poll_status=out.poll_status,
                    poll_s=None if out.poll_seconds is None else round(out.poll_seconds, 3),
                    next_poll_status=out.next_poll_status,
                    problems=out.problems(sender, check_memory=True, probe_within=probe_bound(sender, target)))
                print(f"{sender.name} | {target['name']}: {cell(out, args.watch)}; replies {out.replies}"
                      + (f"; poll {out.poll_status} in {out.poll_seconds:.2f} s, next {out.next_poll_status}"
                         if out.poll_seconds is not None else ""), flush=True)
            rows.append(row)
    finally:
        if args.wine:
            harness.wine_server("--stop")
        shutil.rmtree(workdir, ignore_errors=True)

    harness.save(args.name, {"watch_s": args.watch, "targets": [t["name"] for t in targets], "rows": rows})
    print("\nEach cell: peak memory growth, the other connection's slowest answer, hostile connection held\n")
    print("| Sender | " + " | ".join(t["name"] for t in targets) + " |")
    print("|---|" + "---|" * len(targets))
    for row in rows:
        cells = []
        for t in targets:
            f = row["targets"][t["name"]]
            held = f"> {args.watch:.0f} s" if f["held_s"] is None else f"{f['held_s']:.2f} s"
            cells.append(f"{f['peak_growth_kib'] / 1024:.1f} MB, {f['other_slowest_s']:.2f} s, {held}"
                         + ("" if not f["problems"] else " (!)"))
        print(f"| {row['sender']} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
