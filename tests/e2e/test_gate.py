import socket
import threading
import time

import pytest

from conftest import FIXED_HEADERS, HOST, PORT, Reply, get, raw_request, read_reply

NOT_FOUND = "Start the connection from https://velmorra.gg.\n"


def assert_fixed_headers(reply):
    for name, value in FIXED_HEADERS.items():
        assert reply.headers.get(name) == value, name
    assert not any(k.startswith("access-control-") for k in reply.headers)


@pytest.mark.parametrize(
    "request_text, status, body",
    [
        ("GET /snapshot HTTP/1.1\r\nHost: localhost:43829", 403, "Invalid host\n"),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1", 403, "Invalid host\n"),
        ("GET / HTTP/1.1\r\nHost: evil.example:43829", 403, "Invalid host\n"),
        ("GET / HTTP/1.0", 403, "Invalid host\n"),
        ("GET http://localhost:43829/ HTTP/1.1\r\nHost: 127.0.0.1:43829", 403, "Invalid host\n"),
        ("GET http://127.0.0.1:43829/ HTTP/1.1\r\nHost: evil.example", 404, NOT_FOUND),
        ("POST / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nContent-Length: 2\r\n\r\nhi", 405, "GET only\n"),
        ("OPTIONS /snapshot HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nOrigin: https://velmorra.gg", 405, "GET only\n"),
        ("get / HTTP/1.1\r\nHost: 127.0.0.1:43829", 405, "GET only\n"),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nOrigin: null", 403, "Origin denied\n"),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nOrigin: https://velmorra.gg", 403, "Origin denied\n"),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nOrigin: http://127.0.0.1:43829/", 403, "Origin denied\n"),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nOrigin: http://127.0.0.1:43829", 404, NOT_FOUND),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nOrigin: ", 404, NOT_FOUND),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:43829", 404, NOT_FOUND),
        ("GET /connect/ HTTP/1.1\r\nHost: 127.0.0.1:43829", 404, NOT_FOUND),
        ("GET /Snapshot HTTP/1.1\r\nHost: 127.0.0.1:43829", 404, NOT_FOUND),
        ("GET /%63onnect HTTP/1.1\r\nHost: 127.0.0.1:43829", 403, "Invalid pairing request\n"),
        ("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1:43829", 403, "Pair from Velmorra first\n"),
    ],
)
def test_gate_refusals_and_routes(running_helper, request_text, status, body):
    reply = raw_request(request_text + "\r\nConnection: close\r\n\r\n")
    assert reply.status == status
    assert reply.text == body
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert_fixed_headers(reply)


@pytest.mark.parametrize(
    "request_bytes, expected",
    [
        (b"GARBAGE\r\n\r\n", "400 Bad Request"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nHost: 127.0.0.1:43829\r\n\r\n", "400 Bad Request"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n" + b"X-A: 1\r\n" * 501 + b"\r\n", "400 Bad Request"),
        (b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n\r\n", "400 Bad Request"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nX-Big: " + b"a" * 12400 + b"\r\n\r\n",
         "431 Request Header Fields Too Large"),
    ],
    ids=["bad-request-line", "two-hosts", "501-lines", "bad-escape", "12400-byte-head"],
)
def test_server_own_refusals_skip_the_gate(running_helper, request_bytes, expected):
    reply = raw_request(request_bytes)
    assert reply.status_line == "HTTP/1.1 " + expected
    assert reply.body.decode() == expected
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert reply.headers["connection"] == "close"
    assert "cache-control" not in reply.headers and "content-security-policy" not in reply.headers


def read_until_close(sock):
    sock.settimeout(10)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_reply_to_head_ends_with_its_head_on_a_kept_alive_connection(running_helper):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.sendall(f"HEAD /connect HTTP/1.1\r\nHost: {HOST}\r\n\r\n"
                     f"GET /x HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        data = read_until_close(sock)
    head, _, rest = data.partition(b"\r\n\r\n")
    first = Reply(head + b"\r\n\r\n")
    assert first.status == 405
    assert first.headers["content-length"] == "9", "the length of the body a GET would get"
    assert first.headers["content-type"] == "text/plain; charset=utf-8"
    assert_fixed_headers(first)
    second = Reply(rest)
    assert rest.startswith(b"HTTP/1.1 404 "), rest[:40]
    assert second.text == NOT_FOUND


@pytest.mark.parametrize(
    "request_bytes, status_line",
    [
        (b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nHost: 127.0.0.1:43829\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        (b"HEAD /%zz HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        (b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nX-Big: " + b"a" * 12400 + b"\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"),
    ],
    ids=["two-hosts", "bad-escape", "12400-byte-head"],
)
def test_server_own_refusals_of_head_carry_no_body(running_helper, request_bytes, status_line):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.sendall(request_bytes)
        data = read_until_close(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.decode().split("\r\n")[0] == status_line
    assert body == b""


def test_head_within_allowance_is_served(running_helper):
    head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nX-Big: " + "a" * 8950 + "\r\nConnection: close\r\n\r\n"
    assert 9000 < len(head) < 8192 + 4096
    reply = raw_request(head)
    assert reply.status == 404
    assert_fixed_headers(reply)


def test_options_star_is_answered_by_the_server(running_helper):
    reply = raw_request("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nConnection: close\r\n\r\n")
    assert reply.status == 200
    assert reply.body == b""
    assert "content-security-policy" not in reply.headers


def test_keep_alive_serves_requests_in_turn(running_helper):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        for path in ("/", "/snapshot", "/x"):
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            reply = read_reply(sock)
            assert reply.status in (403, 404)
            assert_fixed_headers(reply)


def test_half_sent_head_is_closed_after_three_seconds_without_blocking_others(running_helper):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as stalled:
        stalled.sendall(b"GET / HTTP/1.1\r\nHost: 127.0")
        started = time.monotonic()
        # Another connection is served while the first one stalls.
        assert get("/").status == 404
        assert time.monotonic() - started < 2.5
        stalled.settimeout(10)
        assert stalled.recv(1024) == b""
        assert 2.5 <= time.monotonic() - started <= 6


def test_concurrent_clients_all_served(running_helper):
    results = []

    def worker():
        for _ in range(10):
            results.append(get("/").status)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [404] * 80
