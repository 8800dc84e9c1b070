"""Every time limit at once, under one helper: a page that stops reading its replies
(5 s to write a reply from the end of its head, or from that of the first request it
sent before reading a reply, while it sends more; a page that waits for its replies
again has each reply's own limit), a connection that idles and then
sends half a head (3 s from that head's first byte), kept-alive connections left idle
(30 s from their last reply, also when a later request moved it on), a poll while the
game never answers (2.5 s for the whole exchange), and a refusal of the server's own,
whose end the peer sees at once, not when the drain that follows it (0.5 s) ends. Each
limit must hold while the others are set, moved and fire around it."""
import concurrent.futures
import socket
import time

import support
from reliability_fixtures import descriptor_limit, live_game, pki, start_helper  # noqa: F401
from support import e2e

REQUEST = f"GET /x HTTP/1.1\r\nHost: {e2e.HOST}\r\n\r\n".encode()
DRAIN_LIMIT = 0.5
ESTABLISHED = 1  # tcpi_state


def connect():
    return socket.create_connection(("127.0.0.1", e2e.PORT), timeout=10)


def closed_at(sock, timeout=45):
    """When the helper ended the connection, as this end's TCP state shows it: a close
    is seen at once, also by a peer that is not reading."""
    deadline = time.monotonic() + timeout
    while sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == ESTABLISHED:
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)
    return time.monotonic()


def answered(sock):
    sock.sendall(REQUEST)
    assert e2e.read_reply(sock).status == 404
    return time.monotonic()


def idle_after_one_request():
    with connect() as sock:
        replied = answered(sock)
        return closed_at(sock) - replied


def idle_after_a_later_request():
    with connect() as sock:
        answered(sock)
        time.sleep(3)
        replied = answered(sock)
        return closed_at(sock) - replied


def half_head_after_idling():
    with connect() as sock:
        answered(sock)
        time.sleep(5)
        sock.sendall(b"GET /x HTTP/1.1\r\nHost: 127.0")
        sent = time.monotonic()
        return closed_at(sock) - sent


def refusal_while_the_peer_waits():
    """The helper shuts its side before it drains what the peer may still send: the
    refusal, which ends with the connection, is whole before the drain's limit."""
    with connect() as sock:
        sent = time.monotonic()
        sock.sendall(b"GARBAGE\r\n\r\n")
        return closed_at(sock) - sent


def page_that_stops_reading():
    """Requests keep coming, replies are never read: the limit runs from the end of
    the first request's head, however long the helper's buffers take to fill."""
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", e2e.PORT))
        sock.setblocking(False)
        requests = REQUEST * 1600
        pending = requests
        started = time.monotonic()
        deadline = started + 45
        while sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == ESTABLISHED:
            assert time.monotonic() < deadline, "the helper kept on writing"
            try:
                pending = pending[sock.send(pending):] or requests
            except BlockingIOError:
                time.sleep(0.02)
            except OSError:
                break
        return time.monotonic() - started


def statuses(sock, count):
    """The statuses of the next `count` replies, read off one connection."""
    data, found = b"", []
    while len(found) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            reply = e2e.Reply(data[:head_end + 4])
            end = head_end + 4 + int(reply.headers.get("content-length", 0))
            if len(data) >= end:
                found.append(reply.status)
                data = data[end:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return found


def page_that_pipelined_and_then_waits():
    """Three requests at once, their replies read, then one request at a time for 7 s:
    once the page waits for its replies, the write limit is each reply's own again.
    Returns how many of the later requests were answered, of how many."""
    with connect() as sock:
        sock.sendall(REQUEST * 3)
        assert statuses(sock, 3) == [404] * 3
        asked = answered_count = 0
        end = time.monotonic() + 7
        while time.monotonic() < end:
            time.sleep(0.5)
            asked += 1
            try:
                answered(sock)
                answered_count += 1
            except (OSError, AssertionError):
                break
        return answered_count, asked


def poll_while_the_game_stalls(token):
    started = time.monotonic()
    reply, body = e2e.token_get("/snapshot", token)
    return time.monotonic() - started, reply.status, body


def test_every_limit_holds_while_the_others_run(start_helper, live_game, capsys):
    helper = start_helper(live_game)
    page = support.pair_pages(1)[0]
    assert page.poll()[1]["status"] == "daze"
    page.close()
    live_game.control_get("/set?mode=stall-head")

    with concurrent.futures.ThreadPoolExecutor(7) as pool:
        idle = pool.submit(idle_after_one_request)
        moved = pool.submit(idle_after_a_later_request)
        head = pool.submit(half_head_after_idling)
        writing = pool.submit(page_that_stops_reading)
        waiting = pool.submit(page_that_pipelined_and_then_waits)
        game = pool.submit(poll_while_the_game_stalls, page.token)
        refusal = pool.submit(refusal_while_the_peer_waits)
        figures = {"idle": idle.result(), "idle moved on": moved.result(), "head": head.result(),
                   "write": writing.result(), "refusal": refusal.result()}
        took, status, body = game.result()
        later_answered, later_asked = waiting.result()

    with capsys.disabled():
        print("\n  limits: closed after " + ", ".join(f"{k} {v:.2f} s" for k, v in figures.items()) +
              f"; game read ended after {took:.2f} s")
    assert 29.5 <= figures["idle"] <= 33
    assert 29.5 <= figures["idle moved on"] <= 33
    assert 2.5 <= figures["head"] <= 6
    assert 4.5 <= figures["write"] <= 8
    assert figures["refusal"] < DRAIN_LIMIT
    assert later_answered == later_asked, f"after pipelining, {later_answered} of {later_asked} answered"
    assert (status, body) == (200, {"status": "waiting"})
    assert 2.3 <= took <= 5
    assert e2e.token_get("/diagnostics", page.token)[1]["gameStatus"] == "game-timeout"
    # Whatever the limits closed is gone from the helper too.
    after = support.settle(helper.proc.pid, lambda r: r.quiet(), live_game.port)
    assert after.quiet(), after
    assert helper.proc.poll() is None
