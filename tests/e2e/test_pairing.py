import json

import pytest

from conftest import (REPO, FIXTURES, game_env, get, pair, port_open, product_path,
                      token_get)

EXPECTED_SNAPSHOT = json.loads((REPO / "tests/fixtures/allgamedata-sample.snapshot.json").read_text())


def test_table_holds_twenty_sessions(start_helper):
    start_helper().read_banner()
    tokens = [pair()[1] for _ in range(20)]
    assert all(tokens) and len(set(tokens)) == 20
    reply, _ = pair()
    assert (reply.status, reply.text) == (429, "Too many connections\n")
    assert all(token_get("/diagnostics", t)[0].status == 200 for t in tokens)


def test_no_byte_of_the_token_stays_the_same(start_helper):
    """256 random bits: over twenty pairings every byte position takes more than one value
    (all twenty alike by chance: about 2**-152 for a position)."""
    start_helper().read_banner()
    tokens = [bytes.fromhex(pair()[1]) for _ in range(20)]
    assert all(len(t) == 32 for t in tokens)
    constant = [i for i in range(32) if len({t[i] for t in tokens}) == 1]
    assert constant == [], f"byte positions {constant} never change"


def test_product_without_game_waits_and_keeps_tokens_off_the_console(start_helper):
    assert not port_open(2999), "this test needs nothing on the game's port"
    helper = start_helper(exe=product_path())
    helper.read_banner()
    _, token = pair()
    reply, body = token_get("/snapshot", token)
    assert reply.raw.endswith(b'\r\n\r\n{"status":"waiting"}\n')
    assert reply.headers["content-type"] == "application/json"
    reply, doc = token_get("/diagnostics", token)
    assert doc["gameStatus"] == "game-data-unavailable"
    assert token not in reply.text
    helper.stop()
    assert helper.rest_stdout == b"" and helper.rest_stderr == b"", "nothing after the banner, no token"


def test_product_refuses_a_game_service_with_a_foreign_certificate(start_helper, fake_game):
    if port_open(2999):
        pytest.skip("something else holds the game's port")
    fake_game(port=2999)
    start_helper(exe=product_path()).read_banner()
    _, token = pair()
    assert token_get("/snapshot", token)[0].body == b'{"status":"certificate-error"}\n'
    assert token_get("/diagnostics", token)[1]["gameStatus"] == "certificate-error"


def test_whole_road_from_fake_game_to_snapshot(start_helper, fake_game, pki, live_document):
    game = fake_game(body=live_document)
    start_helper(env=game_env(pki, game)).read_banner()
    _, token = pair()
    reply, body = token_get("/snapshot", token)
    assert reply.body.startswith(b'{"data":{"gameTime":') and reply.body.endswith(b',"status":"daze"}\n')
    assert body == {"data": EXPECTED_SNAPSHOT, "status": "daze"}
    assert token_get("/diagnostics", token)[1]["gameStatus"] == "daze"
    game.control_get(f"/set?body={FIXTURES / 'allgamedata-sample.json'}")
    assert token_get("/snapshot", token)[1] == {"status": "waiting"}
    assert token_get("/diagnostics", token)[1]["gameStatus"] == "game-ended"
    game.stop()
    assert token_get("/snapshot", token)[1] == {"status": "waiting"}
    assert token_get("/diagnostics", token)[1]["gameStatus"] == "game-data-unavailable"


def test_old_token_is_refused_after_a_restart(start_helper, fake_game, pki, live_document):
    game = fake_game(body=live_document)
    first = start_helper(env=game_env(pki, game))
    first.read_banner()
    _, token = pair()
    assert token_get("/snapshot", token)[1]["status"] == "daze"
    first.stop()
    start_helper(env=game_env(pki, game)).read_banner()
    reply = get("/snapshot", {"X-Velmorra-Token": token})
    assert (reply.status, reply.text) == (403, "Pair from Velmorra first\n")
