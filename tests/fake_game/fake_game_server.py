#!/usr/bin/python3
"""A stand-in for the game's live-data service: HTTPS on 127.0.0.1, serving a body
file or one of a set of faults, switchable while it runs.

    fake_game_server.py --port 0 --cert server.pem --key server.key --body doc.json \
        [--mode ok] [--control-port 0]

Prints "listening PORT control CONTROLPORT" on stdout once both sockets listen.

Modes (for every request, unless noted):
  ok                 200 with the body file
  gzip               the same, Content-Encoding: gzip
  chunked[:N]        the same, Transfer-Encoding: chunked (the body as size:N, when given)
  status:N           status N with the body file, which only a 200 makes the game's data
  redirect           302 to /moved on this server; /moved itself answers 200 with the body
  stall-head         completes the handshake, reads the request, never answers
  stall-body         sends the head and half the body, then nothing more
  size:N             the body file cut or padded with spaces to exactly N bytes
  length:N           a 200 head announcing Content-Length N, then nothing more
  gzip-bomb[:N]      gzip of the body file followed by N spaces (default 20,000,000)
  tls1.1-only        TLS at most 1.1 (and at least 1.0), otherwise as ok
  close-after-reply  answers as ok, then closes the connection without saying so
  close-on-reuse     answers the first request of a connection; closes it on the second
  idle-close:MS      answers as ok; a connection with no next request MS ms after a
                     reply (0: right after every reply) is closed without saying so
  idle-notify:MS     the same, but the close is said with a TLS close_notify alert first
  idle-reset:MS      the same, but the connection is reset
  garbage            answers the TCP connection with plain text instead of TLS
  reset-mid-body     sends the head and half the body, then resets the connection
  endless-chunk-line a chunked 200 head, then "1;" and bytes without end
  endless-trailer    a chunked 200 with the whole body, then "0\r\nX: " and bytes without end
  long-extensions    a chunked 200 whose chunks each carry one byte of the body (then
                     spaces) behind an extension of 4,000 bytes, without end
  close-delimited    200 with the body, neither Content-Length nor chunking, ended by
                     closing the connection (close_notify first): a complete reply
  close-delimited-fin
                     the same, closed after the last record without close_notify
  close-delimited-reset
                     the same, but the connection is reset a moment after the body
  close-delimited-cut-record
                     the same, then a TLS record holding a line feed, of which only
                     the first half is sent before the close (no close_notify)
  close-delimited-cut-text
                     only the first half of the body, then close_notify and the close
  bytes-after-reply  answers as ok, with the start of a second reply nobody asked for
                     in the same send
  byte-after-reply   the same, but only the first byte of that second reply
  record-after-reply the same, but the extra bytes follow in a TLS record of their own
  gzip-zlib          labelled Content-Encoding: gzip, but zlib-wrapped deflate
  gzip-raw           labelled Content-Encoding: gzip, but raw deflate
  empty-deflate      a chunked 200, Content-Encoding: gzip, a gzip header and then empty
                     stored deflate blocks (not final) without end
  gzip-cut:N         as gzip, but the last N bytes of the gzip stream left out, and the
                     Content-Length of what is sent: the body ends on time, the stream does not
  gzip-bad-crc       as gzip, with one bit of the trailer's CRC-32 changed
  gzip-bad-length    as gzip, with one bit of the trailer's length changed
  chunked-gzip-cut:N, chunked-gzip-bad-crc, chunked-gzip-bad-length
                     the same three, chunked, ended by the last chunk
  reuse-reset-before-reply, reuse-reset-after-status, reuse-reset-after-head,
  reuse-reset-in-body
                     answer the first request of a connection as ok; on a later one,
                     send nothing of the reply, its status line, its head, or its head
                     and half its body, then, a moment later, reset the connection
The endless modes send as fast as the peer reads, until it closes the connection.

Control (plain HTTP on 127.0.0.1:CONTROLPORT, GET):
  /state             counters and settings as JSON: accepted, handshakes,
                     failedHandshakes, requests, open, mode, body, cert
  /last-request      the head of the last request as received (text)
  /set?mode=M&body=PATH&cert=PATH&key=PATH   any subset; returns /state
  /reset             start-up settings back, counters to zero; returns /state
"""

import argparse
import gzip
import http.server
import itertools
import json
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import warnings
import zlib

TARGET = "/liveclientdata/allgamedata"


class State:
    def __init__(self, settings):
        self.lock = threading.Lock()
        self.initial = dict(settings)
        self.settings = dict(settings)
        self.contexts = {}
        self.bombs = {}
        self.last_request = b""
        self.zero()

    def zero(self):
        self.counters = dict(accepted=0, handshakes=0, failedHandshakes=0, requests=0, open=0)

    def count(self, name, step=1):
        with self.lock:
            self.counters[name] += step

    def snapshot(self):
        with self.lock:
            return dict(self.counters, **self.settings)

    def context(self, cert, key, old_tls):
        with self.lock:
            k = (cert, key, old_tls)
            if k not in self.contexts:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(cert, key)
                if old_tls:
                    # TLS 1.0 and 1.1 are only offered at security level 0.
                    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", DeprecationWarning)
                        ctx.minimum_version = ssl.TLSVersion.TLSv1
                        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
                self.contexts[k] = ctx
            return self.contexts[k]

    def bomb(self, path, spaces):
        with self.lock:
            k = (path, spaces)
            if k not in self.bombs:
                self.bombs[k] = gzip.compress(read_body(path) + b" " * spaces, compresslevel=9)
            return self.bombs[k]


FIXED_MODES = {"ok", "gzip", "chunked", "redirect", "stall-head", "stall-body", "tls1.1-only",
               "close-after-reply", "close-on-reuse", "garbage", "reset-mid-body", "gzip-bomb",
               "endless-chunk-line", "endless-trailer", "long-extensions", "close-delimited",
               "bytes-after-reply", "byte-after-reply", "empty-deflate", "record-after-reply", "gzip-zlib", "gzip-raw",
               "close-delimited-fin", "close-delimited-reset", "close-delimited-cut-record",
               "close-delimited-cut-text", "gzip-bad-crc", "gzip-bad-length", "chunked-gzip-bad-crc",
               "chunked-gzip-bad-length", "reuse-reset-before-reply", "reuse-reset-after-status",
               "reuse-reset-after-head", "reuse-reset-in-body"}
ENDLESS_MODES = {"endless-chunk-line", "endless-trailer", "long-extensions", "empty-deflate"}
# A gzip member's header, then a stored deflate block of length 0 that is not the last.
GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
EMPTY_STORED_BLOCK = b"\x00\x00\x00\xff\xff"
# How long a mode that ends with a reset waits after its last bytes: the peer has read
# them by then, so the reset cannot take them back unread.
RESET_PAUSE = 0.2


def valid_mode(mode):
    name, _, number = mode.partition(":")
    if not number:
        return mode in FIXED_MODES
    return name in ("status", "size", "length", "chunked", "gzip-bomb", "idle-close", "idle-notify", "idle-reset",
                    "gzip-cut", "chunked-gzip-cut") and number.isdigit()


def read_body(path):
    with open(path, "rb") as f:
        return f.read()


def head(status, reason, headers):
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"


def wait_for_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def falls_idle(conn, mode):
    """For the idle-close modes: whether the connection is to close now, with no
    next request come within the mode's moment."""
    name, _, ms = mode.partition(":")
    if name not in ("idle-close", "idle-notify", "idle-reset"):
        return False
    # At once means whatever came meanwhile: a next request already sent is not answered.
    if int(ms) == 0:
        return True
    return not conn.pending() and not select.select([conn], [], [], int(ms) / 1000)[0]


def say_close(conn):
    """Sends TLS's close_notify; the peer's own is not waited for."""
    conn.settimeout(0.05)
    try:
        conn.unwrap()
    except (OSError, ValueError):
        pass


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def damaged_gzip(body, damage):
    """gzip of body with its 8-byte trailer (the CRC-32, then the length) damaged:
    "cut:N" leaves out the stream's last N bytes; "bad-crc" and "bad-length" change
    one bit of that field."""
    z = bytearray(gzip.compress(body))
    if damage.startswith("cut:"):
        return bytes(z[:len(z) - int(damage[4:])])
    z[-8 if damage == "bad-crc" else -4] ^= 0x01
    return bytes(z)


class RecordConnection:
    """TLS over memory buffers, for the mode that sends part of a TLS record: what it
    encrypts comes back as bytes, to send on the socket whole or in part."""

    def __init__(self, ctx, raw):
        self.raw = raw
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if not self.take():
                    raise OSError("closed in the handshake")
        self.flush()

    def take(self):
        """Sends what is due, then waits for the peer's next bytes; False at its end."""
        self.flush()
        data = self.raw.recv(65536)
        self.incoming.write(data)
        return bool(data)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.raw.sendall(data)

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                if not self.take():
                    return b""
            except ssl.SSLZeroReturnError:
                return b""

    def sealed(self, data):
        """data in TLS records, not sent."""
        self.flush()
        self.tls.write(data)
        return self.outgoing.read()

    def sendall(self, data):
        self.raw.sendall(self.sealed(data))

    def close(self):
        self.raw.close()


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def chunked_body(body):
    return b"".join(chunk(body[i:i + 4096]) for i in range(0, len(body), 4096))


def send_forever(conn, first, pieces):
    """Sends `first`, then the pieces one after another, until the peer closes."""
    try:
        conn.sendall(first)
        for piece in pieces:
            conn.sendall(piece)
    except OSError:
        pass


def endless_pieces(mode, body):
    """What an endless mode sends after its head, as an endless run of pieces."""
    if mode == "long-extensions":
        extension = b";e=" + b"x" * 3997  # 4,000 bytes
        def pieces():
            for i in itertools.count():
                run = body[i * 4:i * 4 + 4].ljust(4)
                yield b"".join(b"1" + extension + b"\r\n" + run[k:k + 1] + b"\r\n" for k in range(4))
        return pieces()
    if mode == "empty-deflate":
        return itertools.repeat(chunk(EMPTY_STORED_BLOCK * 3200))
    return itertools.repeat(b"a" * 16384)


def answer_endless(conn, mode, body):
    headers = [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")]
    if mode == "empty-deflate":
        headers.insert(1, ("Content-Encoding", "gzip"))
    first = head(200, "OK", headers)
    if mode == "endless-chunk-line":
        first += b"1;"
    elif mode == "endless-trailer":
        first += chunked_body(body) + b"0\r\nX: "
    elif mode == "empty-deflate":
        first += chunk(GZIP_HEADER)
    send_forever(conn, first, endless_pieces(mode, body))


def answer_close_delimited(conn, mode, body):
    """The close-delimited modes: a 200 with neither length nor chunking, and each way
    of ending it by closing."""
    reply = head(200, "OK", [("Content-Type", "application/json")])
    if mode == "close-delimited-cut-text":
        conn.sendall(reply + body[:len(body) // 2])
        say_close(conn)
        return
    conn.sendall(reply + body)
    if mode == "close-delimited":
        say_close(conn)
    elif mode == "close-delimited-reset":
        time.sleep(RESET_PAUSE)
        reset(conn)
    elif mode == "close-delimited-cut-record":
        # White space after the document: only the record's cut tells that the reply was cut.
        record = conn.sealed(b"\n")
        conn.raw.sendall(record[:len(record) // 2])
    # close-delimited-fin: the connection's close, with no close_notify, ends it.


def break_reused(conn, body, mode):
    """A reuse-reset mode on a later request: part of the reply, then a reset."""
    reply = head(200, "OK", [("Content-Type", "application/json"), ("Content-Length", len(body))]) + body
    head_end = reply.index(b"\r\n\r\n") + 4
    sent = {"reuse-reset-before-reply": 0, "reuse-reset-after-status": reply.index(b"\r\n") + 2,
            "reuse-reset-after-head": head_end,
            "reuse-reset-in-body": head_end + len(body) // 2}[mode]
    if sent:
        conn.sendall(reply[:sent])
        time.sleep(RESET_PAUSE)
    reset(conn)


def answer(state, conn, mode, settings, request, nth, port):
    """Answers one request; returns False when the connection is to end."""
    target = request.split(b" ", 2)[1].decode("latin-1") if request.count(b" ") >= 2 else ""
    path = settings["body"]
    json_type = ("Content-Type", "application/json")

    if mode == "close-on-reuse" and nth > 1:
        return False
    if mode.startswith("reuse-reset-") and nth > 1:
        break_reused(conn, read_body(path), mode)
        return False
    if mode == "stall-head":
        wait_for_close(conn)
        return False
    if mode.startswith("status:"):
        code = int(mode.split(":", 1)[1])
        body = read_body(path)
        conn.sendall(head(code, "Fake", [json_type, ("Content-Length", len(body))]) + body)
        return True
    if mode == "redirect" and target == TARGET:
        text = b"moved\n"
        conn.sendall(head(302, "Found", [("Location", f"https://127.0.0.1:{port}/moved"),
                                         ("Content-Type", "text/plain"), ("Content-Length", len(text))]) + text)
        return True

    body = read_body(path)
    if mode.startswith(("size:", "chunked:")):
        n = int(mode.split(":", 1)[1])
        body = body[:n] + b" " * (n - len(body))
    if mode in ("gzip-zlib", "gzip-raw"):
        # Deflate in another wrapper than the label says: zlib's own, or none.
        packer = zlib.compressobj(wbits=15 if mode == "gzip-zlib" else -15)
        z = packer.compress(body) + packer.flush()
        conn.sendall(head(200, "OK", [json_type, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        return True
    if mode.startswith(("gzip-cut:", "gzip-bad-", "chunked-gzip-")):
        chunked = mode.startswith("chunked-")
        z = damaged_gzip(body, mode.removeprefix("chunked-").removeprefix("gzip-"))
        framing = ("Transfer-Encoding", "chunked") if chunked else ("Content-Length", len(z))
        conn.sendall(head(200, "OK", [json_type, ("Content-Encoding", "gzip"), framing])
                     + (chunked_body(z) + b"0\r\n\r\n" if chunked else z))
        return True
    if mode == "gzip":
        z = gzip.compress(body)
        conn.sendall(head(200, "OK", [json_type, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        return True
    if mode.startswith("gzip-bomb"):
        spaces = int(mode.split(":", 1)[1]) if ":" in mode else 20_000_000
        z = state.bomb(path, spaces)
        conn.sendall(head(200, "OK", [json_type, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        return True
    if mode.partition(":")[0] == "chunked":
        conn.sendall(head(200, "OK", [json_type, ("Transfer-Encoding", "chunked")]) + chunked_body(body) + b"0\r\n\r\n")
        return True
    if mode in ENDLESS_MODES:
        answer_endless(conn, mode, body)
        return False
    if mode.startswith("close-delimited"):
        answer_close_delimited(conn, mode, body)
        return False
    if mode in ("bytes-after-reply", "byte-after-reply"):
        extra = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra"
        if mode == "byte-after-reply":
            extra = extra[:1]
        conn.sendall(head(200, "OK", [json_type, ("Content-Length", len(body))]) + body + extra)
        return True
    if mode.startswith("length:"):
        conn.sendall(head(200, "OK", [json_type, ("Content-Length", mode.split(":", 1)[1])]))
        wait_for_close(conn)
        return False
    if mode == "record-after-reply":
        # Corked, the extra record leaves in the same segment as the reply's last one.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        conn.sendall(head(200, "OK", [json_type, ("Content-Length", len(body))]) + body)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra")
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        return True
    if mode in ("stall-body", "reset-mid-body"):
        conn.sendall(head(200, "OK", [json_type, ("Content-Length", len(body))]) + body[:len(body) // 2])
        if mode == "reset-mid-body":
            reset(conn)
        else:
            wait_for_close(conn)
        return False
    conn.sendall(head(200, "OK", [json_type, ("Content-Length", len(body))]) + body)
    return mode != "close-after-reply"


def serve_connection(state, raw, port):
    conn = raw
    try:
        settings = state.snapshot()
        mode = settings["mode"]
        if mode == "garbage":
            raw.sendall(b"HTTP/1.1 400 Not TLS\r\nContent-Length: 0\r\n\r\n")
            return
        ctx = state.context(settings["cert"], settings["key"], mode == "tls1.1-only")
        try:
            if mode == "close-delimited-cut-record":
                conn = RecordConnection(ctx, raw)
            else:
                conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            state.count("failedHandshakes")
            return
        state.count("handshakes")
        nth = 0
        while True:
            request = read_request(conn)
            if request is None:
                return
            nth += 1
            state.count("requests")
            with state.lock:
                state.last_request = request
            settings = state.snapshot()
            if not answer(state, conn, settings["mode"], settings, request, nth, port):
                return
            if falls_idle(conn, settings["mode"]):
                if settings["mode"].startswith("idle-notify"):
                    say_close(conn)
                elif settings["mode"].startswith("idle-reset"):
                    reset(conn)
                return
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        state.count("open", -1)


def control_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def reply(self, code, text, kind="application/json"):
            data = text.encode()
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            if url.path == "/last-request":
                with state.lock:
                    text = state.last_request.decode("latin-1")
                return self.reply(200, text, "text/plain")
            if url.path == "/set":
                unknown = set(query) - {"mode", "body", "cert", "key"}
                if unknown or not valid_mode(query.get("mode", "ok")):
                    return self.reply(400, json.dumps({"unknown": sorted(unknown), "mode": query.get("mode")}))
                with state.lock:
                    state.settings.update(query)
            elif url.path == "/reset":
                with state.lock:
                    state.settings = dict(state.initial)
                    open_now = state.counters["open"]
                    state.zero()
                    state.counters["open"] = open_now
            elif url.path != "/state":
                return self.reply(404, "{}")
            self.reply(200, json.dumps(state.snapshot()))

        do_POST = do_GET

        def log_message(self, *args):
            pass

    return Handler


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--body", required=True)
    p.add_argument("--mode", default="ok")
    a = p.parse_args()
    if not valid_mode(a.mode):
        p.error(f"unknown mode {a.mode}")

    state = State(dict(mode=a.mode, body=a.body, cert=a.cert, key=a.key))
    state.context(a.cert, a.key, False)  # a bad certificate fails here, before "listening"

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(64)
    port = listener.getsockname()[1]

    control = http.server.ThreadingHTTPServer(("127.0.0.1", a.control_port), control_handler(state))
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()

    print(f"listening {port} control {control.server_address[1]}", flush=True)
    while True:
        raw, _ = listener.accept()
        # As the game's own server does: no waiting on Nagle between the reply's TLS records.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        state.count("accepted")
        state.count("open")
        threading.Thread(target=serve_connection, args=(state, raw, port), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
