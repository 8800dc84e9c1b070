import json
import os
import signal
import time
from pathlib import Path

import pytest

import socket

from conftest import (
    BANNER, HOST, MAIN_ORIGIN, NONCE, PORT, PORT_BUSY, expected_platform, game_env, port_open, product_path,
    read_reply, read_to_end,
)

SERVICE_STOPPED = "The local connection stopped. Restart Velmorra Daze.\n"


def test_banner_and_browser_launch(start_helper):
    helper = start_helper()
    helper.read_banner()
    opened = helper.opened_urls()
    if expected_platform() == "windows":
        # Wine hands rundll32's URL to xdg-open with a trailing slash added.
        opened = [url.rstrip("/") for url in opened]
    assert opened == [MAIN_ORIGIN]
    assert helper.proc.poll() is None


@pytest.mark.skipif(expected_platform() == "windows", reason="the POSIX opener's inheritance; Windows passes no handles")
def test_port_is_free_once_the_helper_ends_while_its_browser_lives_on(start_helper, tmp_path):
    # An opener that stays, as a browser started by it does.
    bindir = tmp_path / "lingering-bin"
    bindir.mkdir()
    opener = bindir / "xdg-open"
    opener.write_text('#!/bin/sh\nprintf "%s\\n" "$@" >> "$VELMORRA_OPENED"\necho $$ > "$VELMORRA_OPENED.pid"\nexec sleep 60\n')
    opener.chmod(0o755)
    helper = start_helper(env={"PATH": f"{bindir}:{os.environ['PATH']}"})
    helper.read_banner()
    assert helper.opened_urls() == [MAIN_ORIGIN]
    browser = int(Path(f"{helper.opened}.pid").read_text())
    os.kill(helper.proc.pid, signal.SIGKILL)
    helper.proc.wait(timeout=10)
    deadline = time.monotonic() + 5
    while port_open() and time.monotonic() < deadline:
        time.sleep(0.05)
    os.kill(browser, 0)  # still there: the port was not freed by its end
    assert not port_open(), "the browser kept the helper's listening port"


@pytest.mark.parametrize(
    "typed, ends",
    [
        (b"\n", True),
        (b"x", True),
        (b"  \t", False),  # blanks alone do not end the wait
        (None, True),  # end of input
    ],
    ids=["enter", "first-character", "blanks", "end-of-input"],
)
def test_second_copy_reports_busy_port_and_waits(start_helper, typed, ends):
    first = start_helper()
    first.read_banner()
    second = start_helper(wait_free=False)
    assert second.read_line() + second.read_line() == PORT_BUSY
    time.sleep(0.5)
    assert second.proc.poll() is None, "must wait for Enter before ending"
    if typed is None:
        second.proc.stdin.close()
    else:
        second.proc.stdin.write(typed)
        second.proc.stdin.flush()
    if ends:
        assert second.proc.wait(timeout=10) == 0
    else:
        time.sleep(0.5)
        assert second.proc.poll() is None
        second.proc.stdin.close()
        assert second.proc.wait(timeout=10) == 0
    assert read_to_end(second.proc.stdout) == b"", "nothing after the port-busy text, no banner"
    assert second.opened_urls(wait=0.5) == [], "a second copy must not open the browser"
    assert first.proc.poll() is None


def test_diagnose_prints_nine_line_document(start_helper):
    for exe in (None, product_path()):
        helper = start_helper(exe=exe, args=["--diagnose"])
        out, err = helper.proc.communicate(timeout=20)
        assert helper.proc.returncode == 0
        assert err == b""
        text = out.decode()
        lines = text.split("\n")
        assert text.endswith("}\n") and len(lines) == 10 and lines[-1] == ""
        assert lines[0] == "{" and lines[8] == "}"
        keys = ["architecture", "gameStatus", "helperVersion", "platform", "pollTargetMs", "runtimeVersion", "standalone"]
        for line, key in zip(lines[1:8], keys):
            assert line.startswith(f'  "{key}": ')
        assert [l.endswith(",") for l in lines[1:8]] == [True] * 6 + [False]
        doc = json.loads(text)
        assert lines[5] == '  "pollTargetMs": 1000,'
        assert lines[7] == '  "standalone": true'
        assert doc["gameStatus"] == "not-checked"
        assert doc["helperVersion"] == "1.0.0"
        assert doc["platform"] == expected_platform()
        assert doc["architecture"] == "amd64"
        assert "openssl" in doc["runtimeVersion"] and "boost 1.81" in doc["runtimeVersion"]
        assert helper.opened_urls(wait=0.3) == []
        assert not port_open()


@pytest.mark.parametrize("args", [["--help", "--diagnose"], ["--DIAGNOSE"], ["--diagnose=1"]])
def test_other_arguments_start_normally(start_helper, args):
    helper = start_helper(args=args)
    assert helper.read_banner() == BANNER


def test_unreadable_game_certificate_ends_with_status_2(start_helper, tmp_path):
    missing = tmp_path / "missing.pem"
    helper = start_helper(env={"VELMORRA_TESTBED_GAME_CA": str(missing), "VELMORRA_TESTBED_GAME_PORT": "2999"})
    out, err = helper.proc.communicate(timeout=20)
    assert helper.proc.returncode == 2
    assert out.decode() == BANNER, "the banner comes first"
    assert err.decode() == "Bundled Riot certificate is invalid\n"


def test_listener_failure_ends_at_once_despite_open_work(start_helper, fake_game, pki):
    """The testbed's third accept fails for good, as when the system withdraws the listener."""
    game = fake_game(mode="stall-head")
    helper = start_helper(env={**game_env(pki, game), "VELMORRA_TESTBED_FAIL_ACCEPT": "3"})
    # Read without probing the port: a probe would be an accept of its own.
    assert "".join(helper.read_line() for _ in range(3)) == BANNER

    page = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    slow = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    try:
        page.sendall(f"GET /connect?origin={MAIN_ORIGIN}&nonce={NONCE} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        token = read_reply(page).text.split('"token":"')[1][:64]
        page.sendall(f"GET /diagnostics HTTP/1.1\r\nHost: {HOST}\r\nX-Velmorra-Token: {token}\r\n\r\n".encode())
        assert read_reply(page).status == 200, "the page keeps its connection open"
        slow.sendall(f"GET /snapshot HTTP/1.1\r\nHost: {HOST}\r\nX-Velmorra-Token: {token}\r\n\r\n".encode())
        deadline = time.monotonic() + 10
        while game.control_get("/state")["requests"] == 0:
            assert time.monotonic() < deadline, "the snapshot request never reached the game"
            time.sleep(0.02)

        failed_at = time.monotonic()
        socket.create_connection(("127.0.0.1", PORT), timeout=10).close()
        status = helper.proc.wait(timeout=10)
        assert time.monotonic() - failed_at < 1.0, "must not wait for the page or the game read"
        assert status == 0
        assert read_to_end(helper.proc.stdout).decode() == SERVICE_STOPPED
        page.settimeout(5)
        try:
            assert page.recv(1024) == b""
        except ConnectionResetError:
            pass
    finally:
        page.close()
        slow.close()
