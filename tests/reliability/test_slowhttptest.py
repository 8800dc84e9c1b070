"""slowhttptest, a common tool for slow-sender attacks, in its three modes at once:
heads sent a line at a time (-H), bodies a piece at a time (-B) and replies read a few
bytes a second (-X), hundreds of connections, opened for the whole run. Meanwhile
another connection is answered within a second, the helper's memory stays put, and
afterwards it serves and holds nothing of theirs."""
import shutil
import subprocess

import hostile_senders
import support
from reliability_fixtures import descriptor_limit, live_game, pki, start_helper  # noqa: F401
from support import e2e

SECONDS = 20
URL = f"http://{e2e.HOST}/x"
# -c connections in all, opened -r a second; -i seconds between a connection's follow-up bytes.
MODES = {
    "slow heads": ["-H", "-c", "1000", "-r", "50", "-i", "1"],
    "slow bodies": ["-B", "-c", "1000", "-r", "50", "-i", "1", "-s", "8192"],
    # Ten requests in a row on each connection, replies read 8 bytes a second through a
    # window of at most 16 bytes.
    "slow reads": ["-X", "-c", "200", "-r", "200", "-k", "10", "-n", "1", "-w", "1", "-y", "16", "-z", "8"],
}


def test_slowhttptest_in_every_mode_leaves_the_helper_serving(start_helper, tmp_path, capsys):
    tool = shutil.which("slowhttptest")
    assert tool, "slowhttptest is missing (scripts/install-deps.sh test installs it)"
    helper = start_helper()
    pid = helper.proc.pid
    before = support.settle(pid, lambda r: r.quiet())

    probe = hostile_senders.Probe(timeout=1.0)
    memory = hostile_senders.MemoryWatch(pid)
    memory.start()
    runs = {name: subprocess.Popen([tool, *args, "-l", str(SECONDS), "-p", "2", "-u", URL],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path)
            for name, args in MODES.items()}
    probe.start()
    peak_sockets = 0
    try:
        while any(run.poll() is None for run in runs.values()):
            peak_sockets = max(peak_sockets, len(support.Reading(pid).others()))
            support.wait_for(lambda: all(run.poll() is not None for run in runs.values()), 0.5)
    finally:
        for run in runs.values():
            if run.poll() is None:
                run.kill()
            run.wait()
        probe.finish()
        growth_kib = memory.finish()

    after = support.settle(pid, lambda r: r.quiet() and r.fds <= before.fds)
    reply = e2e.get("/x")
    with capsys.disabled():
        print(f"\n  slowhttptest: {SECONDS} s, up to {peak_sockets} connections at once; other connection: "
              f"{probe.count} requests, slowest {probe.slowest * 1000:.0f} ms, {probe.unanswered} unanswered; "
              f"memory +{growth_kib / 1024:.1f} MB")
    assert {name: run.returncode for name, run in runs.items()} == {name: 0 for name in MODES}
    assert peak_sockets > 100, "the attack never reached the helper"
    assert probe.unanswered == 0 and probe.slowest <= 1.0 and probe.count > SECONDS
    if not support.sanitizer_build(pid):
        assert growth_kib <= 8 * 1024
    assert after.quiet() and after.fds <= before.fds, (before, after)
    assert reply.status == 404
    assert helper.proc.poll() is None
