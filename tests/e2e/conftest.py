"""Runs the real helper executable and talks raw HTTP to it.

VELMORRA_TESTBED / VELMORRA_PRODUCT name the executables (default: the release
build); VELMORRA_RUNNER is a command prefix (the Windows build runs under Wine
through it); VELMORRA_PLATFORM is the platform the diagnostic must report.
"""
import os
import shlex
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
FIXTURES = REPO / "tests" / "fixtures"
PORT = 43829
HOST = "127.0.0.1:43829"
MAIN_ORIGIN = "https://velmorra.gg"
BANNER = (
    "Velmorra Daze 1.0.0 is ready. No Node.js installation needed.\n"
    "Open https://velmorra.gg > Build advisor > Daze game.\n"
    "Keep this window open. Press Ctrl+C or close it to stop.\n"
)
PORT_BUSY = (
    "Cannot start: Velmorra Daze may already be running. Close the old helper before starting this version.\n"
    "Press Enter to close.\n"
)
FIXED_HEADERS = {
    "cache-control": "no-store",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "content-security-policy": "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
}


def testbed_path():
    return os.environ.get("VELMORRA_TESTBED", str(REPO / "build/release/velmorra-daze-testbed"))


def product_path():
    return os.environ.get("VELMORRA_PRODUCT", str(REPO / "build/release/velmorra-daze"))


def runner():
    return shlex.split(os.environ.get("VELMORRA_RUNNER", ""))


def expected_platform():
    return os.environ.get("VELMORRA_PLATFORM", "linux")


def port_open(port=PORT):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_port_free(timeout=15):
    deadline = time.monotonic() + timeout
    while port_open():
        if time.monotonic() > deadline:
            raise AssertionError("port 43829 still held by an earlier helper")
        time.sleep(0.1)


def read_to_end(stream, timeout=5):
    """What is left in the pipe of an ended program. Under Wine, a child that the program
    was starting when it was killed can hold the pipe open until Wine's server stops;
    then it is what came within the time."""
    import select

    data = b""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0 and select.select([stream], [], [], left)[0]:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        data += chunk
    return data


class Helper:
    """One helper process with a stand-in browser opener that records its arguments."""

    def __init__(self, tmp_path, exe=None, args=(), env=None, launcher=None, cwd=None):
        self.opened = tmp_path / f"opened-{time.monotonic_ns()}.txt"
        bindir = tmp_path / "bin"
        bindir.mkdir(exist_ok=True)
        for name in ("xdg-open", "open"):
            opener = bindir / name
            # Written once per test: rewriting it while an earlier helper's opener starts
            # fails with "text file busy".
            if opener.exists():
                continue
            opener.write_text('#!/bin/sh\nprintf "%s\\n" "$@" >> "$VELMORRA_OPENED"\n')
            opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
        full_env = dict(os.environ)
        full_env["PATH"] = f"{bindir}:{full_env['PATH']}"
        full_env["VELMORRA_OPENED"] = str(self.opened)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            (runner() if launcher is None else launcher) + [exe or testbed_path(), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            cwd=cwd,
            start_new_session=True,
            bufsize=0,
        )

    def read_line(self, timeout=20):
        import select

        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError(f"no output line within {timeout}s, got {line!r}")
            ch = self.proc.stdout.read(1)
            if not ch:
                break
            line += ch
        return line.decode()

    def read_banner(self, expected=BANNER):
        text = "".join(self.read_line() for _ in range(3))
        assert text == expected
        deadline = time.monotonic() + 10
        while not port_open():
            assert time.monotonic() < deadline, "helper printed its banner but does not listen"
            time.sleep(0.05)
        return text

    def opened_urls(self, wait=5.0):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.opened.exists() and self.opened.read_text():
                return self.opened.read_text().splitlines()
            time.sleep(0.05)
        return []

    def stop(self):
        """Ends the helper; returns what it wrote to standard error and nobody read."""
        if self.proc.poll() is None:
            import signal

            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=20)
        if self.proc.stdout and not self.proc.stdout.closed:
            self.rest_stdout = read_to_end(self.proc.stdout)
            self.rest_stderr = read_to_end(self.proc.stderr)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        return getattr(self, "rest_stderr", b"")


@pytest.fixture
def start_helper(tmp_path):
    started = []

    def start(exe=None, args=(), env=None, wait_free=True):
        if wait_free:
            wait_port_free()
        helper = Helper(tmp_path, exe, args, env)
        started.append(helper)
        return helper

    yield start
    for helper in reversed(started):
        helper.stop()
    wait_port_free()


@pytest.fixture(scope="module")
def running_helper(tmp_path_factory):
    """One helper shared by a module's read-only tests."""
    wait_port_free()
    helper = Helper(tmp_path_factory.mktemp("helper"))
    try:
        helper.read_banner()
        yield helper
    finally:
        helper.stop()
    wait_port_free()


class Reply:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1]) if lines[0] else 0
        self.header_list = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:] if ":" in l]
        self.headers = {k.lower(): v for k, v in self.header_list}

    @property
    def text(self):
        return self.body.decode()


def read_reply(sock, timeout=10):
    """Reads one reply: up to Content-Length, or to the close when there is none."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return Reply(data)
        data += chunk
    reply = Reply(data)
    if "content-length" in reply.headers:
        want = len(data.partition(b"\r\n\r\n")[0]) + 4 + int(reply.headers["content-length"])
        while len(data) < want:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return Reply(data[:want])
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return Reply(data)
        data += chunk


def raw_request(data, timeout=10):
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as sock:
        sock.sendall(data if isinstance(data, bytes) else data.encode())
        return read_reply(sock, timeout)


def get(path, headers=None, host=HOST, method="GET"):
    lines = [f"{method} {path} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    lines.append("Connection: close")
    return raw_request("\r\n".join(lines) + "\r\n\r\n")


class FakeGame:
    """The fake game service as a child process, with its control port."""

    def __init__(self, pki, port=0, cert="server", mode="ok", body=None):
        self.pki = pki
        self.proc = subprocess.Popen(
            [
                "/usr/bin/python3", str(REPO / "tests/fake_game/fake_game_server.py"),
                "--port", str(port), "--cert", str(pki / f"{cert}.pem"), "--key", str(pki / "server.key"),
                "--body", str(body or FIXTURES / "allgamedata-sample.json"), "--mode", mode,
                "--control-port", "0",
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        words = self.proc.stdout.readline().split()
        assert words[:1] == ["listening"], words
        self.port, self.control = int(words[1]), int(words[3])

    def control_get(self, path):
        import json
        import urllib.request

        with urllib.request.urlopen(f"http://127.0.0.1:{self.control}{path}", timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture(scope="session")
def live_document(tmp_path_factory):
    """The sample was captured as its match ended; one event earlier it is a live match."""
    text = (FIXTURES / "allgamedata-sample.json").read_text()
    at = text.rindex('"EventName": "GameEnd"')
    path = tmp_path_factory.mktemp("documents") / "live.json"
    path.write_text(text[:at] + '"EventName": "GameMid"' + text[at + len('"EventName": "GameEnd"'):])
    return path


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    out = tmp_path_factory.mktemp("pki") / "pki"
    subprocess.run([str(REPO / "tests/fake_game/make-test-pki.sh"), str(out)], check=True)
    return out


@pytest.fixture
def fake_game(pki):
    games = []

    def start(**kwargs):
        game = FakeGame(pki, **kwargs)
        games.append(game)
        return game

    yield start
    for game in games:
        game.stop()


def game_env(pki, game):
    return {"VELMORRA_TESTBED_GAME_CA": str(pki / "ca.pem"), "VELMORRA_TESTBED_GAME_PORT": str(game.port)}


NONCE = "0123456789abcdef" * 4


def pair(origin=MAIN_ORIGIN, nonce=NONCE, headers=None):
    """Pairs like the website's pop-up does; returns (reply, token or None)."""
    import re
    import urllib.parse

    query = urllib.parse.urlencode({"origin": origin, "nonce": nonce})
    reply = get(f"/connect?{query}", headers)
    match = re.search(r'"token":"([0-9a-f]{64})"', reply.text) if reply.status == 200 else None
    return reply, match and match.group(1)


def token_get(path, token):
    import json

    reply = get(path, {"X-Velmorra-Token": token})
    return reply, json.loads(reply.body) if reply.status == 200 else None
