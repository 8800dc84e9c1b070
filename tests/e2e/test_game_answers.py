"""Every way the game's service can answer, through the whole helper: the fake game
serves one fault, a paired page polls /snapshot, and the reply, the session's detailed
status and what the game saw of the helper must match. One helper serves the whole
table; each row starts a fresh fake game on the same port, so the helper's kept
connections to the previous one die under it, as when the game restarts."""
import json
import socket
import time

import pytest

from conftest import REPO, FakeGame, Helper, get, pair, token_get, wait_port_free

EXPECTED_SNAPSHOT = json.loads((REPO / "tests/fixtures/allgamedata-sample.snapshot.json").read_text())
DAZE = {"data": EXPECTED_SNAPSHOT, "status": "daze"}
WAITING = {"status": "waiting"}
REFUSED = {"status": "certificate-error"}

# (id, fake game mode, its certificate, polls, reply, detailed status, the fake's counters
# afterwards). The counters show what crossed the wire: one handshake for several polls
# is a reused connection, a request count of one is a redirect not followed.
ROWS = [
    ("plain", "ok", "server", 3, DAZE, "daze", {"handshakes": 1, "requests": 3}),
    ("gzip", "gzip", "server", 3, DAZE, "daze", {"handshakes": 1, "requests": 3}),
    ("chunked", "chunked", "server", 1, DAZE, "daze", {"requests": 1}),
    ("exactly 1,000,000 bytes", "size:1000000", "server", 1, DAZE, "daze", {"requests": 1}),
    ("1,000,001 bytes", "size:1000001", "server", 1, WAITING, "game-data-unavailable", {"requests": 1}),
    ("gzip bomb", "gzip-bomb", "server", 1, WAITING, "game-data-unavailable", {"requests": 1}),
    ("302 not followed", "redirect", "server", 1, WAITING, "game-data-unavailable", {"requests": 1}),
    ("500", "status:500", "server", 1, WAITING, "game-data-unavailable", {"requests": 1}),
    ("stalled head", "stall-head", "server", 1, WAITING, "game-timeout", {"requests": 1}),
    ("stalled body", "stall-body", "server", 1, WAITING, "game-data-unavailable", {"requests": 1}),
    ("reset mid-body", "reset-mid-body", "server", 1, WAITING, "game-data-unavailable", {"requests": 1}),
    # A connection the game dropped, as soon as it fell idle or a moment later, saying so
    # with TLS's close_notify or not, or only when asked again: the request on it goes
    # unanswered and is sent once more on a new connection.
    ("close after reply", "close-after-reply", "server", 3, DAZE, "daze", {"handshakes": 3, "requests": 3}),
    ("close_notify after reply", "idle-notify:0", "server", 3, DAZE, "daze", {"handshakes": 3, "requests": 3}),
    ("close a moment after", "idle-close:100", "server", 3, DAZE, "daze", {"handshakes": 3, "requests": 3}),
    ("close_notify a moment after", "idle-notify:100", "server", 3, DAZE, "daze", {"handshakes": 3, "requests": 3}),
    ("close on reuse", "close-on-reuse", "server", 3, DAZE, "daze", {"handshakes": 3, "requests": 5}),
    ("expired certificate", "ok", "expired", 1, REFUSED, "certificate-error", {"failedHandshakes": 1, "requests": 0}),
    ("certificate for another name", "ok", "localhost", 1, REFUSED, "certificate-error",
     {"failedHandshakes": 1, "requests": 0}),
    ("foreign root", "ok", "other", 1, REFUSED, "certificate-error", {"failedHandshakes": 1, "requests": 0}),
    ("TLS 1.1 only", "tls1.1-only", "server", 1, WAITING, "game-data-unavailable",
     {"failedHandshakes": 1, "requests": 0}),
    ("plain text instead of TLS", "garbage", "server", 1, WAITING, "game-data-unavailable",
     {"accepted": 1, "handshakes": 0, "requests": 0}),
]
# The game's time limit: the whole exchange within 2.5 s.
SLOW_MODES = {"stall-head", "stall-body"}
# Dropped connections cost a new one, never the time limit; the pause lets the game
# drop a connection "a moment after" it fell idle.
DROPPING_MODES = {"close-after-reply": 0, "idle-notify:0": 0, "idle-close:100": 0.3, "idle-notify:100": 0.3,
                  "close-on-reuse": 0}


@pytest.fixture(scope="module")
def game_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def paired_helper(tmp_path_factory, pki, game_port):
    """One testbed helper reading the game's port, and the token of one paired page."""
    wait_port_free()
    env = {"VELMORRA_TESTBED_GAME_CA": str(pki / "ca.pem"), "VELMORRA_TESTBED_GAME_PORT": str(game_port)}
    helper = Helper(tmp_path_factory.mktemp("helper"), env=env)
    try:
        helper.read_banner()
        reply, token = pair()
        assert token, (reply.status, reply.text)
        yield helper, token
    finally:
        helper.stop()
    wait_port_free()


def counters_once_settled(game, want, timeout=5.0):
    """The fake counts a failed handshake a moment after the helper has given up on it."""
    deadline = time.monotonic() + timeout
    while True:
        state = game.control_get("/state")
        seen = {name: state[name] for name in want}
        if seen == want or time.monotonic() > deadline:
            return seen
        time.sleep(0.05)


@pytest.mark.parametrize("name, mode, cert, polls, reply, detail, counters", ROWS, ids=[r[0] for r in ROWS])
def test_each_game_answer_reaches_the_page_as_its_status(
        paired_helper, pki, live_document, game_port, name, mode, cert, polls, reply, detail, counters):
    helper, token = paired_helper
    game = FakeGame(pki, port=game_port, cert=cert, mode=mode, body=live_document)
    try:
        for _ in range(polls):
            time.sleep(DROPPING_MODES.get(mode, 0))
            started = time.monotonic()
            response, body = token_get("/snapshot", token)
            took = time.monotonic() - started
            assert response.status == 200
            assert body == reply
            if mode in SLOW_MODES:
                assert 2.3 <= took <= 5, f"answered after {took:.2f} s"
            if mode in DROPPING_MODES:
                assert took < 2.3, f"waited {took:.2f} s for a connection the game had dropped"
        assert token_get("/diagnostics", token)[1]["gameStatus"] == detail
        assert counters_once_settled(game, counters) == counters
    finally:
        game.stop()
    assert helper.proc.poll() is None
    # The helper's own service is untouched by whatever the game did.
    assert get("/").status == 404
