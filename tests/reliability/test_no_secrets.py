"""Tokens are the only secret the helper holds: they may reach the pairing page that
asked for them and nothing else: not the console, not the diagnostic document (which
players hand to support), not a snapshot, not an error reply."""
import support
from reliability_fixtures import descriptor_limit, live_game, pki, start_helper  # noqa: F401
from support import e2e


def leaks(text, token):
    """Whether text carries the token or a recognisable half of it, in either case."""
    text = text.lower()
    return any(part in text for part in (token, token[:32], token[32:]))


def test_tokens_reach_neither_console_nor_documents(start_helper, live_game, pki):
    helper = start_helper(live_game)
    pages = support.pair_pages(5)
    tokens = [p.token for p in pages]
    seen = []  # every body the helper sent to a token holder or a guesser

    def poll_all():
        for page in pages:
            for path in ("/snapshot", "/diagnostics"):
                status, body = page.poll(path)
                assert status == 200
                seen.append(str(body))

    poll_all()
    live_game.control_get(f"/set?cert={pki / 'other.pem'}")  # certificate-error in the documents
    poll_all()
    live_game.control_get("/set?mode=status:500")
    live_game.control_get(f"/set?cert={pki / 'server.pem'}")
    poll_all()
    for page in pages:
        page.close()
    # Near misses are refused without being repeated back.
    for token in tokens:
        for guess in (token.upper(), token[:-1], token + "0", token[1:] + token[0]):
            reply = e2e.get("/snapshot", {"X-Velmorra-Token": guess})
            assert reply.status == 403
            seen.append(reply.text)
    helper.stop()
    console = (helper.rest_stdout + helper.rest_stderr).decode(errors="replace")

    assert console == "", "nothing after the banner"
    assert len(seen) == 5 * 2 * 3 + 5 * 4
    for token in tokens:
        assert not any(leaks(body, token) for body in seen), token
