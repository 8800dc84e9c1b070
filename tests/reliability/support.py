"""What the reliability tests share: the end-to-end suite's helpers (imported, not
copied), a patient start of the helper on its fixed port, and readings of the
helper process: descriptors, resident memory and its TCP sockets.
"""
import ctypes
import errno
import http.client
import json
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "e2e"), str(HERE.parent / "wine")]
import e2e_helpers  # noqa: E402
import wine  # noqa: E402

e2e = e2e_helpers.load()
REPO, FIXTURES, PORT, HOST = e2e.REPO, e2e.FIXTURES, e2e.PORT, e2e.HOST


def raise_fd_limit():
    """Soft descriptor limit up to the hard one, for this process and the helpers it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def make_pki(folder):
    folder = Path(folder)
    subprocess.run([str(REPO / "tests/fake_game/make-test-pki.sh"), str(folder)], check=True)
    return folder


def write_live_document(folder):
    """The shared sample one event before its end: a match in play."""
    text = (FIXTURES / "allgamedata-sample.json").read_text()
    at = text.rindex('"EventName": "GameEnd"')
    path = Path(folder) / "live.json"
    path.write_text(text[:at] + '"EventName": "GameMid"' + text[at + len('"EventName": "GameEnd"'):])
    return path


def start_helper(workdir, env=None, exe=None, args=(), wait=600):
    """Starts a helper once the fixed port is free. Other test runs on this computer
    start helpers too: wait for the port (up to `wait` seconds) and try again when
    another helper took it first."""
    deadline = time.monotonic() + wait
    while True:
        while e2e.port_open():
            if time.monotonic() > deadline:
                raise AssertionError("port 43829 stayed busy: another helper is running")
            time.sleep(0.5)
        helper = e2e.Helper(Path(workdir), exe, args, env)
        first = helper.read_line()
        if first.startswith("Velmorra Daze"):
            text = first + helper.read_line() + helper.read_line()
            assert text == e2e.BANNER, text
            while not e2e.port_open():
                assert helper.proc.poll() is None, "helper ended after its banner"
                time.sleep(0.05)
            return helper
        helper.stop()  # someone else took the port between our look and its bind
        if time.monotonic() > deadline:
            raise AssertionError(f"helper could not start: {first!r}")
        time.sleep(1)


def with_fd_limit(limit):
    """exe and args that start the testbed helper with at most `limit` descriptors."""
    return "prlimit", (f"--nofile={limit}", e2e.testbed_path())


# --- Readings of the helper process ---

TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN",
              "0B": "CLOSING"}


def fd_targets(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return out


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitizer_build(pid):
    """ASan's quarantine and TSan's shadow keep freed memory resident: RSS says nothing there."""
    maps = Path(f"/proc/{pid}/maps").read_text()
    return any(lib in maps for lib in ("libasan", "libtsan", "libubsan"))


def unix_socket_inodes(pid):
    """Inodes of the local (Unix domain) sockets in the process's view: Wine talks to its
    server over them, and they are no network connections."""
    lines = Path(f"/proc/{pid}/net/unix").read_text().splitlines()[1:]
    return {line.split()[6] for line in lines if len(line.split()) > 6}


def network_socket_fds(pid):
    """The descriptors of the process that are network sockets."""
    local = unix_socket_inodes(pid)
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:[") and target[len("socket:["):-1] not in local:
            found.append(int(fd))
    return found


_SYS_PIDFD_GETFD = 438
_libc = ctypes.CDLL(None, use_errno=True)


def unbound_sockets(pid):
    """How many network sockets of the process are neither bound nor connected. The kernel's
    tables do not list them; a copy of each descriptor (pidfd_getfd) says where it stands.
    A socket that was connected and then reset keeps its local port, so it is not counted."""
    count = 0
    pidfd = os.pidfd_open(pid)
    try:
        for fd in network_socket_fds(pid):
            mine = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, fd, 0)
            if mine < 0:
                error = ctypes.get_errno()
                if error == errno.EBADF:
                    continue  # closed since it was listed
                raise AssertionError(f"cannot look at socket {fd} of process {pid}: {os.strerror(error)}"
                                     " (the reliability suite reads Wine's server's sockets, as root)")
            with socket.socket(fileno=mine) as copy:
                try:
                    copy.getpeername()
                    continue
                except OSError:
                    pass
                if copy.getsockname()[1] == 0:
                    count += 1
    finally:
        os.close(pidfd)
    return count


def start_time(pid):
    """When the process began, in clock ticks after boot: with its id, it names one process."""
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])


_holders = {}


def socket_holder(pid):
    """The process that holds the helper's sockets: the helper itself, or under Wine the
    prefix's server, which keeps every Windows socket of its programs (a program keeps
    only some of them, as a cache). Remembered per process, not per id: ids are reused,
    and the test command starts a new Wine server between suites."""
    key = (pid, start_time(pid))
    known = _holders.get(key)
    if known is not None:
        holder, began = known
        try:
            if start_time(holder) == began:
                return holder
        except OSError:
            pass
    holder = _find_socket_holder(pid)
    _holders[key] = (holder, start_time(holder))
    return holder


def _find_socket_holder(pid):
    """The Wine server of the prefix the process runs in, if it runs in one."""
    environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    prefix = next((item[len(b"WINEPREFIX="):] for item in environ if item.startswith(b"WINEPREFIX=")), None)
    if prefix is None:
        return pid
    server = wine.server_pid(prefix)
    if server is None:
        raise AssertionError(f"no Wine server runs for {prefix.decode()}")
    return server


def tcp_sockets(pid):
    """The helper's own TCP sockets as (state, local port, remote port)."""
    inodes = {t[len("socket:["):-1] for t in fd_targets(pid) if t.startswith("socket:[")}
    found = []
    for table in ("tcp", "tcp6"):
        path = Path(f"/proc/{pid}/net/{table}")
        if not path.exists():
            continue
        for line in path.read_text().splitlines()[1:]:
            cols = line.split()
            if cols[9] in inodes:
                local, remote = cols[1], cols[2]
                found.append((TCP_STATES.get(cols[3], cols[3]), int(local.split(":")[1], 16),
                              int(remote.split(":")[1], 16)))
    return found


class Reading:
    """Descriptors, memory and sockets of the helper at one moment."""

    def __init__(self, pid, game_port=None):
        def to_game(sockets):
            return [s for s in sockets if game_port is not None and s[2] == game_port]

        self.targets = fd_targets(pid)
        self.rss_kib = rss_kib(pid)
        self.fds = len(self.targets)
        # Kept idle game connections come and go by design; everything else must return.
        self.fds_besides_game = self.fds - len(to_game(tcp_sockets(pid)))
        holder = socket_holder(pid)
        self.sockets = tcp_sockets(holder)
        self.game_connections = to_game(self.sockets)
        # Sockets besides the listener and the game connections, also those the kernel
        # has already dropped from its table (a reset peer) but the helper holds. Windows
        # accepts into a socket made beforehand, so a helper there waiting for connections
        # also holds one that is neither bound nor connected: one, as its listener waits
        # for one connection at a time. Any further such socket is stray.
        listeners = sum(1 for s in self.sockets if s[0] == "LISTEN" and s[1] == PORT)
        self.next_accept = min(1, unbound_sockets(holder)) if holder != pid else 0
        self.stray_sockets = (len(network_socket_fds(holder)) - listeners - len(self.game_connections)
                              - self.next_accept)

    def others(self):
        """Sockets that are neither the listener nor a connection to the game."""
        return [s for s in self.sockets if s not in self.game_connections and not (s[0] == "LISTEN" and s[1] == PORT)]

    def quiet(self):
        """No connection but the listener and the game's."""
        return not self.others() and self.stray_sockets == 0

    def __repr__(self):
        return (f"fds={self.fds} (besides game connections {self.fds_besides_game}) rss={self.rss_kib} KiB "
                f"sockets={len(self.sockets)} game connections={len(self.game_connections)} other sockets={self.others()} "
                f"stray socket fds={self.stray_sockets} awaiting accept={self.next_accept}")


def settle(pid, predicate, game_port=None, timeout=10.0):
    """Readings until predicate(reading) holds or the time is up; returns the last."""
    deadline = time.monotonic() + timeout
    while True:
        reading = Reading(pid, game_port)
        if predicate(reading) or time.monotonic() > deadline:
            return reading
        time.sleep(0.1)


def wait_for(predicate, timeout=5.0):
    """predicate() once it holds, or its last value when the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


# --- Talking to the helper like the pairing page does ---

class Page:
    """A paired page: its token and one kept-alive connection for polling."""

    def __init__(self, token, timeout=15):
        self.token = token
        self.timeout = timeout
        self.conn = None

    def poll(self, path="/snapshot"):
        """One GET with the token; returns (HTTP status, parsed body or None)."""
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=self.timeout)
            try:
                self.conn.request("GET", path, headers={"X-Velmorra-Token": self.token})
                reply = self.conn.getresponse()
                body = reply.read()
                return reply.status, (json.loads(body) if reply.status == 200 else body.decode())
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The helper may end a kept-alive connection between requests; a browser
                # then sends again on a new one.
                self.close()
                if attempt == 2:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def pair_pages(count):
    pages = []
    for _ in range(count):
        reply, token = e2e.pair()
        assert reply.status == 200 and token, (reply.status, reply.text)
        pages.append(Page(token))
    return pages


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))
    return ordered[k]
