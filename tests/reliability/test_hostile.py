"""Hostile senders, one row each (hostile_senders.py): whatever a peer sends, on the
loopback side or as the game, the helper's memory stays put, another connection is
answered meanwhile, and the hostile connection ends within its own limit. Crowds of
one flooding kind at once are bounded the same way, and a page that connects
meanwhile is answered within the crowd's bound. A fresh helper for every row, so
that a row's failure stays its own."""
import re

import pytest

import hostile_senders
import support
from reliability_fixtures import descriptor_limit, live_game, pki, start_helper  # noqa: F401
from support import e2e

# Past its limit a row is watched a little longer, to tell late from never.
GRACE = 1.5


def slug(sender):
    return re.sub(r"[^a-z0-9]+", "-", sender.name.lower()).strip("-")


def show(capsys, sender, out):
    with capsys.disabled():
        held = "still held" if out.held is None else f"held {out.held:.2f} s"
        poll = f", poll {out.poll_status} in {out.poll_seconds:.2f} s" if out.poll_seconds is not None else ""
        print(f"\n  hostile {sender.name}: {held}, memory +{out.peak_growth_kib / 1024:.1f} MB, "
              f"slowest other answer {out.probe_slowest * 1000:.0f} ms ({out.probes}), replies {out.replies}, "
              f"sent {out.sent / 2**20:.1f} MB{poll}")


@pytest.mark.parametrize("sender", hostile_senders.SENDERS, ids=slug)
def test_loopback_sender_is_bounded(sender, start_helper, capsys):
    helper = start_helper()
    pid = helper.proc.pid
    out = hostile_senders.run_sender(sender, pid, watch=sender.limit + GRACE)
    show(capsys, sender, out)
    assert out.problems(sender, check_memory=not support.sanitizer_build(pid)) == []
    assert helper.proc.poll() is None


@pytest.mark.parametrize("sender", hostile_senders.GAME_SENDERS, ids=slug)
def test_game_sender_is_bounded(sender, start_helper, live_game, capsys):
    helper = start_helper(live_game)
    pid = helper.proc.pid
    page = support.pair_pages(1)[0]
    assert page.poll()[1]["status"] == "daze"
    page.timeout = sender.limit + GRACE
    try:
        out = hostile_senders.run_game_sender(sender, pid, page, live_game, watch=sender.limit + GRACE)
    finally:
        page.close()
    show(capsys, sender, out)
    assert out.problems(sender, check_memory=not support.sanitizer_build(pid)) == []
    assert helper.proc.poll() is None


@pytest.mark.parametrize("crowd", hostile_senders.CROWDS, ids=slug)
def test_crowd_is_bounded(crowd, start_helper, capsys):
    helper = start_helper()
    pid = helper.proc.pid
    out = hostile_senders.run_crowd(crowd, pid, watch=crowd.limit + GRACE)
    show(capsys, crowd, out)
    bound = hostile_senders.CROWD_PROBE_BOUND[e2e.expected_platform()]
    assert out.problems(crowd, check_memory=not support.sanitizer_build(pid), probe_within=bound) == []
    assert helper.proc.poll() is None
