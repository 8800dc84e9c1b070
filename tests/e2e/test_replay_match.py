"""scripts/replay-match.sh and the match it replays: the documents are the captured match played
out from its start, and the script leaves nothing running however it ends. The script runs the
Linux test build (VELMORRA_TESTBED), so the Windows run of this suite skips the file."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import FIXTURES, REPO, expected_platform, pair, port_open, token_get, wait_port_free
from conftest import testbed_path as built_testbed

sys.path.insert(0, str(REPO / "tests" / "fake_game"))
import replay_match  # noqa: E402

pytestmark = pytest.mark.skipif(expected_platform() != "linux", reason="a tool for developers on Linux")

SAMPLE = (FIXTURES / "allgamedata-sample.json").read_bytes()
SCRIPT = REPO / "scripts" / "replay-match.sh"
STEP = 2.0  # game seconds between the documents a test looks at


def documents(seed, step=STEP):
    match = replay_match.plan_match(SAMPLE, seed)
    times = [i * step for i in range(int(match.end / step) + 1)] + [match.end]
    return match, [replay_match.document_at(match, t) for t in times]


@pytest.fixture(scope="module")
def seed_one():
    return documents(1)


def held(entry):
    return [(i["itemID"], i["slot"], i["count"]) for i in entry["items"] if 0 <= i["slot"] <= 5]


def test_the_match_ends_as_captured_and_keeps_everything_but_items_and_gold(seed_one):
    match, docs = seed_one
    captured = json.loads(SAMPLE)
    last_live = json.loads(SAMPLE)
    last_live["events"]["Events"] = [e for e in last_live["events"]["Events"] if e["EventName"] != "GameEnd"]
    assert docs[-1] == last_live, "the last moment of play is the captured document without its end"
    assert replay_match.phase_at(match, 30, replay_match.NO_GAME_SECONDS + match.end / 30 + 1) == ("ended", match.end)

    assert [d["gameData"]["gameTime"] for d in docs[:3]] == [0, STEP, 2 * STEP]
    assert docs[0]["events"]["Events"] == [] and docs[0]["activePlayer"]["currentGold"] == pytest.approx(500)
    unchanged = ("summonerName", "championName", "rawChampionName", "position", "team", "level", "scores")
    for doc in docs:
        assert doc["activePlayer"]["summonerName"] == captured["activePlayer"]["summonerName"]
        assert all(e["EventName"] != "GameEnd" for e in doc["events"]["Events"])
        for entry, original in zip(doc["allPlayers"], captured["allPlayers"], strict=True):
            assert {k: entry[k] for k in unchanged} == {k: original[k] for k in unchanged}
            items = held(entry)
            assert len(items) <= 6 and len({slot for _, slot, _ in items}) == len(items)
            assert all(1 <= count <= 10 for _, _, count in items)
            assert [i for i in entry["items"] if i["slot"] == 6] == [i for i in original["items"] if i["slot"] == 6]


def test_gold_rises_between_purchases_and_drops_at_each(seed_one):
    match, docs = seed_one
    me = [i for i, p in enumerate(docs[0]["allPlayers"]) if p["summonerName"] == docs[0]["activePlayer"]["summonerName"]]
    assert len(me) == 1
    drops = 0
    for before, after in zip(docs, docs[1:]):
        gold, then = before["activePlayer"]["currentGold"], after["activePlayer"]["currentGold"]
        assert then >= 0
        if then < gold:
            drops += 1
            assert held(before["allPlayers"][me[0]]) != held(after["allPlayers"][me[0]]), "a drop is a purchase"
        else:
            assert then > gold, "gold rises while nothing is bought"
    assert drops >= 5


def test_everyone_buys_moves_and_stacks_items(seed_one):
    _, docs = seed_one
    players = range(len(docs[0]["allPlayers"]))
    changes = {p: 0 for p in players}
    moved = stacked = False
    for before, after in zip(docs, docs[1:]):
        for p in players:
            old, new = held(before["allPlayers"][p]), held(after["allPlayers"][p])
            changes[p] += old != new
            stacked |= any(count > 1 for _, _, count in new)
            old_slots = {item: slot for item, slot, _ in old if [i for i, _, _ in old].count(item) == 1}
            moved |= any(item in old_slots and old_slots[item] != slot for item, slot, _ in new)
    assert all(n >= 3 for n in changes.values()), changes
    assert moved and stacked
    assert held(docs[0]["allPlayers"][0]) == [], "the match starts with empty slots"


def test_the_same_seed_gives_the_same_match(seed_one):
    _, docs = seed_one
    again = documents(1, step=5 * STEP)[1]
    assert again == docs[:-1:5] + docs[-1:]
    other = documents(2, step=5 * STEP)[1]
    assert other[-1] == again[-1], "every seed ends as captured"
    assert other != again


# ---- The script ----

class Replay:
    """scripts/replay-match.sh as a developer starts it, with its output collected."""

    def __init__(self, *args):
        # As from a terminal: a suite started in the background inherits SIGINT ignored,
        # and a shell can set no trap on a signal ignored when it starts.
        self.proc = subprocess.Popen(
            [str(SCRIPT), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, "VELMORRA_TESTBED": built_testbed()}, text=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def ready(self):
        """Reads up to the line that says how to stop; returns {part: pid}."""
        pids = {}
        for line in self.proc.stdout:
            found = re.match(r"  (helper|replayed game)\s.*pid (\d+)", line)
            if found:
                pids[found.group(1)] = int(found.group(2))
            if "Ctrl+C" in line:
                return pids
        raise AssertionError(f"the script ended early: {self.proc.wait()} {self.proc.stderr.read()}")

    def finish(self, timeout=15):
        status = self.proc.wait(timeout=timeout)
        return status, self.proc.stdout.read(), self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def replay():
    started = []

    def start(*args):
        wait_port_free()
        r = Replay(*args)
        started.append(r)
        return r

    yield start
    for r in started:
        r.kill()
    wait_port_free()


def running_groups():
    """The process groups that have a process running (ended ones wait only to be collected)."""
    groups = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, _, group = f.read().rpartition(")")[2].split()[:3]
        except (OSError, ValueError):
            continue
        if state != "Z":
            groups.add(int(group))
    return groups


def gone(pids):
    """True once no process of these process groups runs."""
    deadline = time.monotonic() + 10
    while set(pids) & running_groups():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def replay_processes():
    """Processes that name this repository's replay folder in their arguments or environment:
    the replayed game and the helper the script started."""
    mine = str(REPO / "build" / "replay").encode()
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f, open(f"/proc/{entry}/environ", "rb") as g:
                if mine in f.read() or mine in g.read():
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def test_the_script_starts_both_in_groups_of_their_own_and_ctrl_c_stops_both(replay):
    r = replay("--speed", "120")
    pids = r.ready()
    assert set(pids) == {"helper", "replayed game"}
    assert all(os.getpgid(pid) == pid for pid in pids.values())
    # The first phase: no game, so the game's port refuses and the helper says "waiting".
    port = int((REPO / "build" / "replay" / "game-port").read_text())
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0
    _, token = pair()
    assert token_get("/snapshot", token)[1] == {"status": "waiting"}

    r.proc.send_signal(signal.SIGINT)
    status, _, _ = r.finish()
    assert status == 130
    assert gone(pids.values())
    assert not port_open()
    assert replay_processes() == []


@pytest.mark.parametrize("part", ["helper", "replayed game"])
def test_when_one_part_dies_the_script_stops_the_other_and_ends(replay, part):
    r = replay()
    pids = r.ready()
    os.kill(pids[part], signal.SIGKILL)
    status, _, err = r.finish()
    assert status == 1
    assert f"the {part} ended" in err
    assert gone(pids.values())
    assert replay_processes() == []


def test_a_killed_script_takes_both_with_it(replay):
    """SIGKILL leaves the script no time for its traps: the parts see their parent go."""
    r = replay()
    pids = r.ready()
    r.proc.kill()
    r.proc.wait()
    assert gone(pids.values())
    assert replay_processes() == []


def test_a_malformed_origin_stops_the_script_with_the_helpers_reason(replay):
    r = replay("--origin", "http://localhost:5173/")
    status, out, err = r.finish()
    assert status == 1
    assert 'helper: VELMORRA_TESTBED_DEV_ORIGIN is not an origin as browsers send it: "http://localhost:5173/"' in err
    assert "Ctrl+C" not in out
    assert not port_open()
    assert replay_processes() == []
