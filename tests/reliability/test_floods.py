"""Floods on the loopback side: any program on the computer, and any web page through
the browser, can open connections to the helper and leave them hanging or send
rubbish. The paired page must keep getting its snapshots, the hanging connections
must end at the head time limit, and running out of descriptors must not end the
helper."""
import concurrent.futures
import os
import selectors
import socket
import threading
import time

import support
from reliability_fixtures import descriptor_limit, live_game, pki, start_helper  # noqa: F401
from support import e2e

HALF_HEAD = b"GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1:43829\r\nX-Velmorra-To"
H = "Host: 127.0.0.1:43829\r\n"

# (what, request bytes, status of the reply)
BURST = [
    ("not HTTP", "HELLO THERE\r\n\r\n", 400),
    ("unknown version", f"GET / HTTP/7.1\r\n{H}\r\n", 400),
    ("two Host headers", f"GET /snapshot HTTP/1.1\r\n{H}{H}\r\n", 400),
    ("501 header lines", f"GET /snapshot HTTP/1.1\r\n{H}" + "X-A: b\r\n" * 500 + "\r\n", 400),
    ("bad escape in the path", f"GET /snap%zzshot HTTP/1.1\r\n{H}\r\n", 400),
    ("head of 13,000 bytes", f"GET / HTTP/1.1\r\n{H}X-Pad: {'a' * 13000}\r\n\r\n", 431),
    ("one line of 12,300 bytes", f"GET /{'a' * 12300} HTTP/1.1\r\n{H}\r\n", 431),
    ("foreign host", "GET /snapshot HTTP/1.1\r\nHost: rebind.example:43829\r\n\r\n", 403),
    ("foreign authority", f"GET http://evil.example/snapshot HTTP/1.1\r\n{H}\r\n", 403),
    ("POST", f"POST /snapshot HTTP/1.1\r\n{H}Content-Length: 2\r\n\r\nhi", 405),
    # Answered from the head; the body is too long to drop, so the connection closes.
    ("body of 300,000 bytes", f"GET /x HTTP/1.1\r\n{H}Content-Length: 300000\r\n\r\n" + "a" * 300000, 404),
]


class Poller(threading.Thread):
    """The paired page: polls /snapshot on its kept connection, every fourth poll on a new one."""

    def __init__(self, token):
        super().__init__(daemon=True)
        self.page = support.Page(token)
        self.stop = threading.Event()
        self.latencies, self.failures = [], []

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            started = time.monotonic()
            try:
                if n % 4 == 0:
                    reply, body = e2e.token_get("/snapshot", self.page.token)
                    status = reply.status
                else:
                    status, body = self.page.poll()
                ok = status == 200 and body["status"] == "daze"
            except OSError as error:
                ok, body = False, repr(error)
            self.latencies.append(time.monotonic() - started)
            if not ok:
                self.failures.append(body)
            self.stop.wait(0.02)
        self.page.close()


def open_connections(count, first_bytes):
    """count connections, each having sent first_bytes; returns [(socket, when sent)]."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", e2e.PORT), timeout=10)
        if first_bytes:
            s.sendall(first_bytes)
        held.append((s, time.monotonic()))
        s.setblocking(False)
    return held


def wait_for_closes(held, timeout):
    """Seconds from each connection's last byte sent to the helper closing it (None: still open)."""
    closed = {}
    with selectors.DefaultSelector() as sel:
        for i, (s, _) in enumerate(held):
            sel.register(s, selectors.EVENT_READ, i)
        deadline = time.monotonic() + timeout
        while len(closed) < len(held) and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.2):
                i = key.data
                try:
                    data = held[i][0].recv(4096)
                except ConnectionResetError:
                    data = b""
                if data:
                    closed[i] = f"answered {data[:40]!r}"
                else:
                    closed[i] = time.monotonic() - held[i][1]
                sel.unregister(held[i][0])
    return [closed.get(i) for i in range(len(held))]


def send_burst(cases, copies):
    def one(case):
        what, request, want = case
        reply = e2e.raw_request(request.encode())
        return what, want, reply.status

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return list(pool.map(one, [c for c in cases for _ in range(copies)]))


def test_page_keeps_polling_through_floods_and_stalled_connections_end_at_the_head_limit(
        start_helper, live_game, capsys):
    helper = start_helper(live_game)
    pid = helper.proc.pid
    page = support.pair_pages(1)[0]
    assert page.poll()[1]["status"] == "daze"
    page.close()
    before = support.settle(pid, lambda r: r.quiet(), live_game.port)

    poller = Poller(page.token)
    poller.start()
    try:
        time.sleep(0.5)
        stalled = open_connections(1000, HALF_HEAD)
        silent = open_connections(1000, b"")
        with concurrent.futures.ThreadPoolExecutor(1) as watcher:
            closes = watcher.submit(wait_for_closes, stalled + silent, 20)
            # Within the same three seconds: a burst of rubbish and oversized heads.
            burst = send_burst(BURST, 10)
            during = support.Reading(pid, live_game.port)
            closes = closes.result()
    finally:
        poller.stop.set()
        poller.join(timeout=30)
    for s, _ in stalled + silent:
        s.close()

    wrong = [(what, want, got) for what, want, got in burst if got != want]
    assert wrong == []
    still_open = sum(1 for c in closes if c is None)
    answered = [c for c in closes if isinstance(c, str)]
    times = [c for c in closes if isinstance(c, float)]
    assert still_open == 0 and answered == []
    assert 2.5 <= min(times) and max(times) <= 6, (min(times), max(times))

    assert poller.failures == []
    assert len(poller.latencies) > 20
    after = support.settle(pid, lambda r: r.quiet() and r.fds_besides_game <= before.fds_besides_game,
                           live_game.port)
    with capsys.disabled():
        print(f"\n  floods: {len(poller.latencies)} polls during the floods, "
              f"p50 {support.percentile(poller.latencies, 50) * 1000:.1f} ms, "
              f"p99 {support.percentile(poller.latencies, 99) * 1000:.1f} ms, "
              f"max {max(poller.latencies) * 1000:.1f} ms")
        print(f"  floods: stalled connections closed after {min(times):.2f} to {max(times):.2f} s")
        print(f"  floods: descriptors before {before.fds}, during {during.fds}, after {after.fds}; "
              f"RSS before {before.rss_kib} KiB, after {after.rss_kib} KiB")
    assert during.fds > before.fds + 1000, "the floods never reached the helper"
    assert after.quiet() and after.fds_besides_game <= before.fds_besides_game, (before, after)
    assert helper.proc.poll() is None


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_running_out_of_descriptors_does_not_end_the_helper(start_helper, live_game, capsys):
    limit = 64
    exe, args = support.with_fd_limit(limit)
    helper = start_helper(live_game, exe=exe, args=args)
    pid = helper.proc.pid
    assert open(f"/proc/{pid}/limits").read().count(f"Max open files            {limit}") == 1
    page = support.pair_pages(1)[0]
    assert page.poll()[1]["status"] == "daze"
    page.close()
    before = support.settle(pid, lambda r: r.quiet(), live_game.port)

    # Far more than it may hold: the rest wait in the listen queue.
    held = open_connections(4 * limit, b"")
    exhausted = support.wait_for(lambda: support.Reading(pid).fds >= limit - 1)
    assert exhausted, "the helper never ran out of descriptors"
    # Out of descriptors, accepting fails at once; the helper must wait between tries, not spin.
    cpu_start, wall_start = cpu_seconds(pid), time.monotonic()
    time.sleep(2)
    cpu_share = (cpu_seconds(pid) - cpu_start) / (time.monotonic() - wall_start)
    assert helper.proc.poll() is None, "the helper ended when it ran out of descriptors"
    for s, _ in held:
        s.close()

    # Descriptors free again: it serves as before.
    def polled():
        try:
            return page.poll()
        except OSError:
            page.close()
            return None

    result = support.wait_for(polled, timeout=20)
    assert result and result[0] == 200 and result[1]["status"] == "daze", result
    page.close()
    assert e2e.pair()[0].status == 200
    after = support.settle(pid, lambda r: r.quiet() and r.fds_besides_game <= before.fds_besides_game,
                           live_game.port, timeout=20)
    with capsys.disabled():
        print(f"\n  descriptor exhaustion: limit {limit}, helper CPU while exhausted {cpu_share:.0%}, "
              f"descriptors before {before.fds}, after {after.fds}")
    assert cpu_share < 0.5
    assert after.fds_besides_game <= before.fds_besides_game and after.quiet(), (before, after)
    assert helper.proc.poll() is None
