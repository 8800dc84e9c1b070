"""Peers that try to make the helper hold memory or time: what each sends, the time
within which the helper must be done with it, and what it must answer. One table for
the reliability suite (test_hostile.py) and the benchmark (bench/hostile.py), with
the code that runs a sender and measures, beside it, the helper's memory and its
answers to another connection.

Loopback senders talk to the helper's port themselves. Game-side senders are modes
of the fake game (tests/fake_game): a paired page polls while the game's reply is
the hostile one.
"""
import http.client
import re
import select
import socket
import threading
import time
from dataclasses import dataclass, field

import support
from support import e2e

H = f"Host: {e2e.HOST}\r\n"
CHUNKED_POST = f"POST /snapshot HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n"
# The limits a sender meets: the head's from its first byte, the reply's (a body's
# discard included) from the end of the head, and the short drain before a close.
HEAD_LIMIT, WRITE_LIMIT, DRAIN_LIMIT = 3.0, 5.0, 0.5
GAME_LIMIT = 2.5
# What a sender without end may get taken off its hands before the helper closes:
# whatever the helper reads and drops (a head, a body's discard, the drain before a
# close: each a few hundred KiB to a mebibyte) and the kernel's buffers between us.
ENDLESS_SENT_BOUND = 16 * 1024 * 1024


@dataclass(frozen=True)
class Sender:
    """first is sent at once; then follows without end (as fast as the helper reads),
    or with drip set, one byte every drip seconds, once. The helper must be done with
    the connection (closed it) within limit seconds of the connect. replies are the
    statuses it must answer with, in order; when the sender never stops sending, a
    close may take the answer with it, so then none is also right (must_answer False)."""
    name: str
    first: str
    then: bytes = b""
    drip: float = 0.0
    limit: float = WRITE_LIMIT
    replies: tuple = ()
    must_answer: bool = False

    @property
    def endless(self):
        return bool(self.then) and not self.drip


SENDERS = [
    Sender("chunk-size line without end", CHUNKED_POST + "1;", b"a" * 65536, replies=(405,)),
    Sender("trailer without end", CHUNKED_POST + "0\r\nX: ", b"a" * 65536, replies=(405,)),
    # 1,000 bytes of body in 4 MB on the wire: dropping it must not keep the connection.
    Sender("chunk extensions of 4,000 bytes, 1 byte of body each",
           CHUNKED_POST + ("1;e=" + "x" * 3997 + "\r\na\r\n") * 1000 + f"0\r\n\r\nGET /x HTTP/1.1\r\n{H}\r\n",
           replies=(405,)),
    Sender("Content-Length 1,048,577 and no body",
           f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 1048577\r\n\r\n",
           limit=DRAIN_LIMIT, replies=(405,), must_answer=True),
    Sender("Content-Length 10^12 and a body without end",
           f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 1000000000000\r\n\r\n", b"a" * 65536,
           limit=DRAIN_LIMIT, replies=(405,)),
    Sender("bytes without end after Connection: close", f"GET /x HTTP/1.1\r\n{H}Connection: close\r\n\r\n",
           b"a" * 65536, limit=DRAIN_LIMIT, replies=(404,)),
    Sender("header field without end", f"GET /x HTTP/1.1\r\n{H}X: ", b"a" * 65536,
           limit=HEAD_LIMIT, replies=(431,)),
    Sender("head dripped, a byte every 0.2 s", "GET /x HTTP/1.1\r\n", (H + "X-A: b\r\n" * 40).encode(),
           drip=0.2, limit=HEAD_LIMIT),
    Sender("body dripped, a byte every 0.2 s", f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 1000\r\n\r\n",
           b"a" * 1000, drip=0.2, replies=(405,)),
    Sender("Content-Length 262,143 and the body never sent",
           f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 262143\r\n\r\n", replies=(405,)),
    Sender("pipelined requests after a body",
           f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 5\r\n\r\nhello" f"GET /x HTTP/1.1\r\n{H}\r\n"
           f"GET /y HTTP/1.1\r\n{H}Connection: close\r\n\r\n",
           limit=DRAIN_LIMIT, replies=(405, 404, 404), must_answer=True),
    Sender("Expect: 100-continue and the body never sent",
           f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n",
           limit=DRAIN_LIMIT, replies=(405,), must_answer=True),
]


@dataclass(frozen=True)
class GameSender:
    """A fake game mode met by a poll: the status the poll must end with, within the
    game read's limit; afterwards the helper holds no connection to the game."""
    name: str
    mode: str
    status: str = "waiting"
    limit: float = GAME_LIMIT


GAME_SENDERS = [
    GameSender("game: chunk-size line without end", "endless-chunk-line"),
    GameSender("game: trailer without end", "endless-trailer"),
    GameSender("game: chunk extensions of 4,000 bytes, 1 byte of body each", "long-extensions"),
    GameSender("game: empty deflate blocks without end", "empty-deflate"),
    GameSender("game: reply ended by closing the connection", "close-delimited", status="daze"),
    GameSender("game: bytes after a complete reply", "bytes-after-reply", status="daze"),
]


@dataclass(frozen=True)
class Crowd:
    """`count` connections of one flooding kind at once, each sending `first` and then
    `then` without end, as fast as its socket takes bytes, or with `pause` set, `then`
    whole once every `pause` seconds; when `reads` is False the sender never reads what
    comes back. Every one must be closed within `limit` seconds of the connects, and
    meanwhile a new connection answered within the probe's bound."""
    name: str
    first: str
    then: bytes
    limit: float = 6.5
    count: int = 32
    reads: bool = True
    pause: float = 0.0


# How long a new connection may wait for its answer while a crowd sends: under Wine
# every socket call is a round trip to Wine's server.
CROWD_PROBE_BOUND = {"linux": 0.05, "windows": 0.1}


def padded_get(size):
    """A GET of exactly `size` bytes."""
    return f"GET /x HTTP/1.1\r\n{H}X: " + "p" * (size - len(f"GET /x HTTP/1.1\r\n{H}X: \r\n\r\n")) + "\r\n\r\n"


PIPELINED_GET = f"GET /x HTTP/1.1\r\n{H}\r\n"
SPLIT_HEAD_START = f"GET /x HTTP/1.1\r\n{H}X: "
SPLIT_HEAD_END = b"p" * (2048 - 4) + b"\r\n\r\n"
# Twice as long as the helper's read of a head: the reads then end where requests end,
# as when the page waits for every reply, though it reads none.
PADDED_GET = padded_get(4096)
CROWDS = [
    Crowd("32 chunk-size lines without end", CHUNKED_POST + "1;", b"a" * 65536),
    Crowd("32 chunk extensions of 4,000 bytes without end", CHUNKED_POST,
          ("1;e=" + "x" * 3997 + "\r\na\r\n").encode() * 16),
    Crowd("32 floods after Connection: close", f"GET /x HTTP/1.1\r\n{H}Connection: close\r\n\r\n",
          b"a" * 65536),
    Crowd("32 pipelined requests, replies never read", PIPELINED_GET, PIPELINED_GET.encode() * 1500, reads=False),
    Crowd("32 pipelined requests of 4,096 bytes, replies never read", PADDED_GET, PADDED_GET.encode() * 16,
          reads=False),
    # Each burst is read whole and short, so only the requests behind its first tell
    # that the page sends ahead of the replies; and the replies never fill the buffers.
    Crowd("32 bursts of three pipelined requests every 0.05 s, replies never read", PIPELINED_GET * 3,
          PIPELINED_GET.encode() * 3, reads=False, pause=0.05),
    # A head's first bytes come alone and its read ends short; its last read fills the
    # helper's read of 2,048 bytes exactly, with the next head's first bytes still behind.
    Crowd("32 pipelined heads in two reads every 0.02 s, replies never read", SPLIT_HEAD_START,
          SPLIT_HEAD_END + SPLIT_HEAD_START.encode(), reads=False, pause=0.02),
    # The first request is read short and alone. Then each read of a head is a whole
    # request that fills the helper's read exactly, with the next one still behind.
    Crowd("32 pairs of 2,048-byte requests every 0.02 s after a short one, replies never read",
          PIPELINED_GET, padded_get(2048).encode() * 2, reads=False, pause=0.02),
]


@dataclass
class Outcome:
    """held: seconds from the connect (game: from the poll) until the helper let go of
    the connection, None when it still held it at the end of the watch."""
    held: float = None
    replies: list = field(default_factory=list)
    sent: int = 0
    peak_growth_kib: int = 0
    probe_slowest: float = 0.0
    probes: int = 0
    probes_unanswered: int = 0
    poll_status: str = None
    poll_seconds: float = None
    next_poll_status: str = None

    def problems(self, sender, check_memory=True, probe_within=1.0, memory_kib=8 * 1024):
        """What went wrong against the sender's bounds, in words."""
        found = []
        if check_memory and self.peak_growth_kib > memory_kib:
            found.append(f"resident memory grew by {self.peak_growth_kib / 1024:.1f} MB")
        if self.probes_unanswered or self.probe_slowest > probe_within:
            found.append(f"another connection waited {self.probe_slowest:.2f} s for an answer, "
                         f"{self.probes_unanswered} of {self.probes} requests unanswered")
        # A crowd's limit is the whole bound; a single sender's is its own time limit.
        within = sender.limit if isinstance(sender, Crowd) else sender.limit + 1
        if self.held is None or self.held > within:
            held = "past the watch" if self.held is None else f"{self.held:.2f} s"
            found.append(f"held {held}, limit {sender.limit} s")
        if isinstance(sender, Crowd):
            if sender.reads and self.sent > ENDLESS_SENT_BOUND:
                found.append(f"{self.sent / 2**20:.0f} MB taken off one sender before the close")
        elif isinstance(sender, GameSender):
            if self.poll_status != sender.status:
                found.append(f"poll got {self.poll_status!r}, not {sender.status!r}")
            if self.poll_seconds is None or self.poll_seconds > sender.limit + 1:
                found.append(f"poll took {self.poll_seconds} s")
            if self.next_poll_status != "daze":
                found.append(f"the next poll got {self.next_poll_status!r}")
        else:
            if sender.endless and self.sent > ENDLESS_SENT_BOUND:
                found.append(f"{self.sent / 2**20:.0f} MB taken before the close")
            want = list(sender.replies)
            if self.replies != want and (sender.must_answer or self.replies != want[:len(self.replies)]):
                found.append(f"answered {self.replies}, not {want}")
        return found


PROBE = f"GET /x HTTP/1.1\r\n{H}\r\n".encode()


class Probe(threading.Thread):
    """Another connection asking GET /x every `every` seconds; keeps the slowest wait
    and counts the requests left unanswered within `timeout` (the connection is then
    opened again). With `fresh`, each request comes on a new connection, as from a page
    opened meanwhile: its wait includes the accept."""

    def __init__(self, timeout, every=0.25, fresh=False):
        super().__init__(daemon=True)
        self.timeout, self.every, self.fresh = timeout, every, fresh
        self.stop = threading.Event()
        self.sock = None
        self.slowest, self.count, self.unanswered = 0.0, 0, 0
        self.ask()  # accepted and answered once before anything hostile starts: not counted
        self.slowest, self.count, self.unanswered = 0.0, 0, 0

    def ask(self):
        started = time.monotonic()
        try:
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", e2e.PORT), timeout=self.timeout)
            self.sock.settimeout(self.timeout)
            self.sock.sendall(PROBE)
            reply = e2e.read_reply(self.sock, self.timeout)
            if reply.status != 404:
                raise OSError(f"probe answered {reply.status}")
            if self.fresh:
                self.close()
        except OSError:
            self.close()
            self.unanswered += 1
        self.slowest = max(self.slowest, time.monotonic() - started)
        self.count += 1

    def run(self):
        while not self.stop.is_set():
            self.ask()
            self.stop.wait(self.every)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def finish(self):
        self.stop.set()
        self.join()
        self.close()


class MemoryWatch(threading.Thread):
    """The helper's resident memory every 20 ms: the peak above the start."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.start_kib = self.peak_kib = support.rss_kib(pid)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.02):
            try:
                self.peak_kib = max(self.peak_kib, support.rss_kib(self.pid))
            except (OSError, AssertionError):
                return

    def finish(self):
        self.stop.set()
        self.join()
        return self.peak_kib - self.start_kib


def helper_holds(pid, local_port):
    """Whether the helper (or under Wine, its server) holds a socket connected to local_port."""
    return any(remote == local_port for _, _, remote in support.tcp_sockets(support.socket_holder(pid)))


class Hostile:
    """The hostile connection: sends in a thread of its own, reads what comes back in another."""

    def __init__(self, sender):
        self.sender = sender
        self.sock = socket.create_connection(("127.0.0.1", e2e.PORT), timeout=10)
        self.connected = time.monotonic()
        self.port = self.sock.getsockname()[1]
        # Little room on this end, so that what was sent is mostly what the helper took.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        self.sock.setblocking(False)
        self.sent = 0
        self.received = b""
        self.ended = None  # when this end saw the helper close or reset
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.send, daemon=True),
                        threading.Thread(target=self.read, daemon=True)]
        for t in self.threads:
            t.start()

    def send(self):
        s = self.sender
        try:
            self.send_all(s.first.encode())
            if s.drip:
                for i in range(len(s.then)):
                    if self.stop.wait(s.drip):
                        return
                    self.send_all(s.then[i:i + 1])
            elif s.then:
                while not self.stop.is_set():
                    self.send_all(s.then)
        except OSError:
            pass  # the helper closed it

    def send_all(self, data):
        view = memoryview(data)
        while view and not self.stop.is_set():
            if select.select([], [self.sock], [], 0.05)[1]:
                n = self.sock.send(view)
                self.sent += n
                view = view[n:]

    def read(self):
        while not self.stop.is_set():
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.ended = time.monotonic()
                return
            self.received += data

    def replies(self):
        return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", self.received)]

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        self.sock.close()


def watch_release(pid, hostile, watch):
    """Seconds from the connect until the helper let go of the connection: it was
    accepted and is gone from the helper's sockets, or (never seen accepted) this end
    saw it end. None when it is still held `watch` seconds after the connect."""
    seen = False
    while time.monotonic() < hostile.connected + watch:
        held = helper_holds(pid, hostile.port)
        seen = seen or held
        if (seen and not held) or (not held and hostile.ended is not None):
            return time.monotonic() - hostile.connected
        time.sleep(0.02)
    return None


def watched_run(pid, probe, open_senders, released_after, watch):
    """Opens the senders while the helper's memory is watched, and `probe` asks
    meanwhile, until `released_after` tells when the helper let go of them; returns the
    Outcome so far and the senders, closed."""
    memory = MemoryWatch(pid)
    memory.start()
    senders = open_senders()
    probe.start()
    out = Outcome()
    try:
        out.held = released_after(pid, senders, watch)
    finally:
        senders.close()
        probe.finish()
        out.peak_growth_kib = memory.finish()
    out.probe_slowest, out.probes, out.probes_unanswered = probe.slowest, probe.count, probe.unanswered
    return out, senders


def run_sender(sender, pid, watch, probe_timeout=1.0):
    """Runs one loopback sender against the helper `pid` on the fixed port, for up to
    `watch` seconds; returns its Outcome."""
    out, hostile = watched_run(pid, Probe(probe_timeout), lambda: Hostile(sender), watch_release, watch)
    # What came before the close, as read by this end.
    out.replies, out.sent = hostile.replies(), hostile.sent
    return out


class CrowdSenders(threading.Thread):
    """A crowd's connections, driven by one thread: each sends as fast as its socket
    takes bytes and, unless the kind never reads, reads and drops what comes back."""

    def __init__(self, crowd):
        super().__init__(daemon=True)
        self.crowd = crowd
        self.socks, self.connected = [], []
        for _ in range(crowd.count):
            sock = socket.create_connection(("127.0.0.1", e2e.PORT), timeout=10)
            self.connected.append(time.monotonic())
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            sock.setblocking(False)
            self.socks.append(sock)
        self.ports = [sock.getsockname()[1] for sock in self.socks]
        self.pending = [memoryview(crowd.first.encode()) for _ in self.socks]
        self.sent = [0] * crowd.count
        self.due = [time.monotonic() + crowd.pause] * crowd.count  # when the next `then` may go
        self.ended = [None] * crowd.count  # when this end saw the helper close or reset
        self.stop = threading.Event()
        self.start()

    def run(self):
        index = {sock: i for i, sock in enumerate(self.socks)}
        while not self.stop.is_set():
            live = [sock for i, sock in enumerate(self.socks) if self.ended[i] is None]
            if not live:
                return
            now = time.monotonic()
            sending = [sock for sock in live if self.pending[index[sock]] or self.due[index[sock]] <= now]
            readable, writable, _ = select.select(live if self.crowd.reads else [], sending, [], 0.01)
            for sock in writable:
                i = index[sock]
                if not self.pending[i]:
                    self.pending[i] = memoryview(self.crowd.then)
                try:
                    n = sock.send(self.pending[i])
                except BlockingIOError:
                    continue
                except OSError:
                    self.ended[i] = time.monotonic()
                    continue
                self.sent[i] += n
                self.pending[i] = self.pending[i][n:]
                if not self.pending[i]:
                    self.due[i] = time.monotonic() + self.crowd.pause
            for sock in readable:
                i = index[sock]
                if self.ended[i] is not None:
                    continue
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.ended[i] = time.monotonic()

    def close(self):
        self.stop.set()
        self.join()
        for sock in self.socks:
            sock.close()


def watch_crowd_release(pid, crowd, watch):
    """Seconds from the first connect until the helper let go of the last of the crowd's
    connections (as watch_release tells it for one); None when one is still held `watch`
    seconds after the first connect."""
    began = crowd.connected[0]
    seen = [False] * len(crowd.socks)
    released = [None] * len(crowd.socks)
    holder = support.socket_holder(pid)
    while time.monotonic() < began + watch:
        held = {remote for _, _, remote in support.tcp_sockets(holder)}
        now = time.monotonic()
        for i, port in enumerate(crowd.ports):
            if released[i] is not None:
                continue
            seen[i] = seen[i] or port in held
            if port not in held and (seen[i] or crowd.ended[i] is not None):
                released[i] = now - began
        if all(r is not None for r in released):
            return max(released)
        time.sleep(0.02)
    return None


def run_crowd(crowd, pid, watch, probe_timeout=1.0):
    """Runs one crowd against the helper `pid` for up to `watch` seconds, while a new
    connection asks GET /x every 0.25 s; returns its Outcome (sent: the most taken off
    one sender)."""
    probe = Probe(probe_timeout, fresh=True)
    out, senders = watched_run(pid, probe, lambda: CrowdSenders(crowd), watch_crowd_release, watch)
    out.sent = max(senders.sent)
    return out


def game_connections_closed(game):
    return game.control_get("/state")["open"] == 0


def poll_status(page):
    """The snapshot status one poll gets, or what went wrong."""
    try:
        status, body = page.poll()
        return body.get("status") if status == 200 else f"HTTP {status}"
    except (OSError, http.client.HTTPException) as error:
        page.close()  # a request left unanswered spoils the connection
        return f"no answer: {error!r}"


def run_game_sender(sender, pid, page, game, watch, probe_timeout=1.0):
    """Sets the fake game to the sender's mode and polls once as the paired page while
    another connection probes; then the game answers again and the page polls once
    more. The game must be answering (mode ok) and the page have polled before."""
    probe = Probe(probe_timeout)
    memory = MemoryWatch(pid)
    memory.start()
    probe.start()
    out = Outcome()
    try:
        game.control_get(f"/set?mode={sender.mode}")
        started = time.monotonic()
        out.poll_status = poll_status(page)
        out.poll_seconds = time.monotonic() - started
        # The fake ends a connection once the helper has closed its end.
        if support.wait_for(lambda: game_connections_closed(game), max(0.0, started + watch - time.monotonic())):
            out.held = time.monotonic() - started
    finally:
        game.control_get("/set?mode=ok")
        probe.finish()
        out.peak_growth_kib = memory.finish()
    out.probe_slowest, out.probes, out.probes_unanswered = probe.slowest, probe.count, probe.unanswered
    out.next_poll_status = poll_status(page)
    return out
