"""Fixtures of the reliability tests: the test PKI, a fake game serving a match in
play, and helpers started patiently on the fixed port (see support.py). Test files
import them by name; a conftest.py here would shadow the end-to-end suite's, which
its tests import as `conftest` when both folders run in one pytest."""
import pytest

import support
from support import e2e


@pytest.fixture(scope="session", autouse=True)
def descriptor_limit():
    """Thousands of connections at once: this process and the helpers it starts need the room."""
    return support.raise_fd_limit()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return support.make_pki(tmp_path_factory.mktemp("pki") / "pki")


@pytest.fixture
def live_game(pki, tmp_path):
    game = e2e.FakeGame(pki, body=support.write_live_document(tmp_path))
    yield game
    game.stop()


@pytest.fixture
def start_helper(tmp_path, pki):
    """start(game=None, exe=None, args=()): a testbed helper reading `game`."""
    started = []

    def start(game=None, exe=None, args=()):
        env = e2e.game_env(pki, game) if game else None
        helper = support.start_helper(tmp_path, env=env, exe=exe, args=args)
        started.append(helper)
        return helper

    yield start
    for helper in reversed(started):
        helper.stop()
