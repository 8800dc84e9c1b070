import socket
import threading
import time

import pytest

from conftest import FIXED_HEADERS, HOST, PORT, Reply, get, raw_request, read_reply

NOT_FOUND = "Start the connection from https://velmorra.gg.\n"
CLOSE_WAIT = 8  # tcpi_state: the helper's side is closed, ours not yet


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


# The server's own refusals, byte for byte: no fixed headers, a body whatever the method.
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               b"400 Bad Request")
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


def head_of(size, method="GET"):
    """A request head of exactly `size` bytes, request line and closing blank line included."""
    start = f"{method} / HTTP/1.1\r\nHost: {HOST}\r\nX-Pad: ".encode()
    head = start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"
    assert len(head) == size
    return head


def read_until_close(sock):
    sock.settimeout(10)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


@pytest.mark.parametrize(
    "request_bytes, expected",
    [
        (b"GARBAGE\r\n\r\n", BAD_REQUEST),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nHost: 127.0.0.1:43829\r\n\r\n", BAD_REQUEST),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n" + b"X-A: 1\r\n" * 501 + b"\r\n", BAD_REQUEST),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n" + b"X-A: 1\r\n" * 500 + b"\r\n", BAD_REQUEST),
        (b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n\r\n", BAD_REQUEST),
        (head_of(12289), TOO_LARGE),
        (b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nHost: 127.0.0.1:43829\r\n\r\n", BAD_REQUEST),
        (b"HEAD /%zz HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n\r\n", BAD_REQUEST),
        (head_of(12289, "HEAD"), TOO_LARGE),
    ],
    ids=["bad-request-line", "two-hosts", "501-lines", "exactly-501-lines", "bad-escape", "head-of-12289-bytes",
         "HEAD-two-hosts", "HEAD-bad-escape", "HEAD-head-of-12289-bytes"],
)
def test_server_own_refusals_skip_the_gate_and_close(running_helper, request_bytes, expected):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.sendall(request_bytes)
        assert read_until_close(sock) == expected


def handled(status_line, text, close=False, head_only=False):
    """A reply of the handler's, exact but for the order of its headers: (status line,
    sorted headers, body, whether it ends with its head)."""
    headers = {**FIXED_HEADERS, "content-type": "text/plain; charset=utf-8",
               "content-length": str(len(text.encode()))}
    if close:
        headers["connection"] = "close"
    return status_line, sorted(headers.items()), b"" if head_only else text.encode(), head_only


class ReplyReader:
    """Replies one after another off one connection."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""
        sock.settimeout(10)

    def fill(self, size):
        while len(self.data) < size and (chunk := self.sock.recv(65536)):
            self.data += chunk

    def reply(self, head_only):
        while b"\r\n\r\n" not in self.data and (chunk := self.sock.recv(65536)):
            self.data += chunk
        head, _, _ = self.data.partition(b"\r\n\r\n")
        reply = Reply(head + b"\r\n\r\n")
        end = len(head) + 4 + (0 if head_only else int(reply.headers.get("content-length", 0)))
        self.fill(end)
        reply = Reply(self.data[:end])
        self.data = self.data[end:]
        return reply

    def rest_until_close(self):
        return self.data + read_until_close(self.sock)


def send_in_background(sock, data):
    """Sends while the replies are read: the helper may answer, and close, before it has
    all. The thread's `failure` is what ended the sending early, if anything did."""
    def send():
        try:
            sock.sendall(data)
        except OSError as error:
            sender.failure = error

    sender = threading.Thread(target=send, daemon=True)
    sender.failure = None
    sender.start()
    return sender


GATE_405 = handled("HTTP/1.1 405 Method Not Allowed", "GET only\n")
GATE_405_CLOSE = handled("HTTP/1.1 405 Method Not Allowed", "GET only\n", close=True)
GATE_404 = handled("HTTP/1.1 404 Not Found", NOT_FOUND)
NEXT = f"GET /x HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
CHUNKED = "Transfer-Encoding: chunked\r\n"


def post(headers, body=b""):
    return f"POST / HTTP/1.1\r\nHost: {HOST}\r\n{headers}\r\n".encode() + body


def chunked(body, size=4096):
    return b"".join(b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n"
                    for i in range(0, len(body), size)) + b"0\r\n\r\n"


# (bytes sent on one connection, the replies in order, whether the helper closes it
# then). The handler answers from the head alone; a body after it is dropped when it
# is known to end within 256 KiB, otherwise the reply says so and the connection closes.
EXCHANGES = [
    ("head of 12,288 bytes", head_of(12288) + NEXT, [GATE_404, GATE_404], False),
    ("head of 500 lines", f"GET / HTTP/1.1\r\nHost: {HOST}\r\n".encode() + b"X-A: 1\r\n" * 499 + b"\r\n" + NEXT,
     [GATE_404, GATE_404], False),
    *[(f"HEAD {path}", f"HEAD {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() + NEXT,
       [handled("HTTP/1.1 405 Method Not Allowed", "GET only\n", head_only=True), GATE_404], False)
      for path in ("/", "/connect", "/snapshot", "/diagnostics")],
    ("body of 300,000 bytes", post("Content-Length: 300000\r\n", b"a" * 300000), [GATE_405_CLOSE], True),
    ("body of 256 KiB less 1, then a request", post("Content-Length: 262143\r\n", b"a" * 262143) + NEXT,
     [GATE_405, GATE_404], False),
    ("body of 256 KiB", post("Content-Length: 262144\r\n", b"a" * 262144), [GATE_405_CLOSE], True),
    ("chunked body, then a request", post("Transfer-Encoding: chunked\r\n", chunked(b"b" * 10000)) + NEXT,
     [GATE_405, GATE_404], False),
    ("chunked body of 256 KiB, then a request", post("Transfer-Encoding: chunked\r\n", chunked(b"b" * 262144)) + NEXT,
     [GATE_405, GATE_404], False),
    ("chunked body of 256 KiB and 1", post("Transfer-Encoding: chunked\r\n", chunked(b"b" * 262145)),
     [GATE_405_CLOSE], True),
    ("malformed chunked body", post("Transfer-Encoding: chunked\r\n", b"zz\r\n") + NEXT, [GATE_405_CLOSE], True),
    # The head alone decides the reply, whatever length it announces.
    ("length past a mebibyte, no body", post("Content-Length: 1048577\r\n"), [GATE_405_CLOSE], True),
    # Chunk framing is held whole until it ends: each line and the trailer have a bound of
    # their own, and all of it counts against the body's.
    ("chunk extension within the line bound, then a request",
     post(CHUNKED, b"1;" + b"e" * 4000 + b"\r\nz\r\n0\r\n\r\n") + NEXT, [GATE_405, GATE_404], False),
    ("chunk line past its bound", post(CHUNKED, b"1;" + b"e" * 4100), [GATE_405_CLOSE], True),
    ("trailer, then a request", post(CHUNKED, b"1\r\nz\r\n0\r\nX-T: 1\r\n\r\n") + NEXT, [GATE_405, GATE_404], False),
    ("trailer past its bound", post(CHUNKED, b"1\r\nz\r\n0\r\nX-T: " + b"t" * 5000 + b"\r\n\r\n") + NEXT,
     [GATE_405_CLOSE], True),
    ("70 bytes of body in 280 KB of framing",
     post(CHUNKED, (b"1;" + b"e" * 4000 + b"\r\nz\r\n") * 70 + b"0\r\n\r\n") + NEXT, [GATE_405_CLOSE], True),
    ("body held back for 100-continue", post("Content-Length: 10\r\nExpect: 100-continue\r\n"),
     [GATE_405_CLOSE], True),
]


@pytest.mark.parametrize("sent, replies, closes", [e[1:] for e in EXCHANGES], ids=[e[0] for e in EXCHANGES])
def test_exchanges_on_one_connection(running_helper, sent, replies, closes):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sender = send_in_background(sock, sent)
        reader = ReplyReader(sock)
        for status_line, headers, body, head_only in replies:
            reply = reader.reply(head_only)
            assert (reply.status_line, sorted((k.lower(), v) for k, v in reply.header_list), reply.body) == \
                (status_line, headers, body)
        sender.join(10)
        if not closes:
            # Still open: it ends when we do, and nothing more was written.
            sock.shutdown(socket.SHUT_WR)
        assert reader.rest_until_close() == b""
        # Whatever it did not need the helper read and dropped before it closed (each row
        # sends less than the drain takes): a reset, which can take a reply with it, never
        # came, neither to the sending nor after the close.
        assert sender.failure is None
        if closes:
            assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == CLOSE_WAIT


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
