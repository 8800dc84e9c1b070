import pytest

from conftest import MAIN_ORIGIN, NONCE, pair, token_get


def test_pairing_page_carries_its_config_once(running_helper):
    reply, token = pair()
    assert reply.status == 200
    assert reply.headers["content-type"] == "text/html; charset=utf-8"
    assert reply.headers["cache-control"] == "no-store"
    config = f'{{"nonce":"{NONCE}","origin":"{MAIN_ORIGIN}","token":"{token}"}}'
    assert reply.text.count(config) == 1
    assert "__CONFIG__" not in reply.text
    _, other = pair()
    assert other != token, "the same nonce pairs again with a new token"
    for t in (token, other):
        assert token_get("/diagnostics", t)[1]["gameStatus"] == "not-checked"


@pytest.mark.parametrize(
    "headers, status",
    [
        ({"Sec-Fetch-Dest": "document", "Sec-Fetch-Mode": "navigate"}, 200),
        ({"Sec-Fetch-Dest": "image", "Sec-Fetch-Mode": "no-cors"}, 403),
        ({"Sec-Fetch-Dest": "empty", "Sec-Fetch-Mode": "cors"}, 403),
        ({"Sec-Fetch-Dest": "iframe", "Sec-Fetch-Mode": "navigate"}, 403),
    ],
)
def test_only_top_level_navigations_pair(running_helper, headers, status):
    reply, _ = pair(headers=headers)
    assert reply.status == status
    if status == 403:
        assert reply.text == "Invalid pairing request\n"
