"""What the benchmark scripts share: the test PKI and documents, the fake game and the
helper as child processes, a minimal keep-alive HTTP/1.1 client (plain or TLS), and
readings of a process's CPU time and memory from /proc.

Every figure about the helper is read from the kernel's accounts of the helper's own
process; the drivers' CPU never enters them.
"""
import atexit
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "wine"))
import wine  # noqa: E402

FIXTURES = REPO / "tests" / "fixtures"
BUILD = Path(os.environ.get("VELMORRA_PERF_BUILD", REPO / "build/perf"))
WORK = BUILD / "bench-work"
RESULTS = Path(os.environ.get("VELMORRA_BENCH_RESULTS", BUILD / "bench-results"))
PORT = 43829
HOST = "127.0.0.1:43829"
MAIN_ORIGIN = "https://velmorra.gg"
TICK = os.sysconf("SC_CLK_TCK")
EPOLL_WAIT = 232  # x86-64 system call number

# What Chromium sends for the pairing page's poll (fetch with cache "no-store" and the
# token header, same origin): the helper parses all of it on every poll.
BROWSER_HEADERS = [
    ("Host", HOST),
    ("Connection", "keep-alive"),
    ("sec-ch-ua", '"Chromium";v="120", "Not?A_Brand";v="8"'),
    ("X-Velmorra-Token", None),
    ("sec-ch-ua-mobile", "?0"),
    ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/120.0.0.0 Safari/537.36"),
    ("sec-ch-ua-platform", '"Linux"'),
    ("Pragma", "no-cache"),
    ("Cache-Control", "no-cache"),
    ("Accept", "*/*"),
    ("Sec-Fetch-Site", "same-origin"),
    ("Sec-Fetch-Mode", "cors"),
    ("Sec-Fetch-Dest", "empty"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Accept-Language", "en-US,en;q=0.9"),
]


def testbed_path():
    return Path(os.environ.get("VELMORRA_TESTBED", BUILD / "velmorra-daze-testbed"))


def pki():
    out = WORK / "pki"
    subprocess.run([str(REPO / "tests/fake_game/make-test-pki.sh"), str(out)], check=True)
    return out


def live_document():
    """The sample one event before its end: a match in progress."""
    text = (FIXTURES / "allgamedata-sample.json").read_text()
    at = text.rindex('"EventName": "GameEnd"')
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / "live.json"
    path.write_text(text[:at] + '"EventName": "GameMid"' + text[at + len('"EventName": "GameEnd"'):])
    return path


def long_document(size=1_000_000):
    """The live sample with its event list grown to exactly `size` bytes (as in peers_bench.cpp)."""
    doc = live_document().read_text()
    start = doc.index("[", doc.index('"Events"')) + 1
    events, depth, in_string, begin, i = [], 0, False, start, start
    while i < len(doc):
        c = doc[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "{[":
            depth += 1
        elif c in "}]":
            if depth == 0:
                break
            depth -= 1
            if depth == 0:
                events.append(doc[begin:i + 1])
                begin = i + 1 + (doc[i + 1] == ",")
        i += 1
    extra, k = [], 0
    length = len(doc.encode())
    while length + len(events[k].encode()) + 1 <= size:
        extra.append(events[k] + ",")
        length += len(events[k].encode()) + 1
        k = (k + 1) % len(events)
    text = doc[:start] + "".join(extra) + " " * (size - length) + doc[start:]
    path = WORK / f"long-{size}.json"
    path.write_bytes(text.encode())
    assert path.stat().st_size == size
    return path


# Whatever a script started is stopped when it ends, also when it fails half-way.
_started = []


@atexit.register
def _stop_all():
    for child in reversed(_started):
        child.stop()


class FakeGame:
    def __init__(self, pki_dir, body):
        self.pki = pki_dir
        _started.append(self)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(REPO / "tests/fake_game/fake_game_server.py"),
             "--cert", str(pki_dir / "server.pem"), "--key", str(pki_dir / "server.key"), "--body", str(body)],
            stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if words[:1] != ["listening"]:
            raise RuntimeError(f"fake game did not start: {words}")
        self.port, self.control = int(words[1]), int(words[3])

    def state(self):
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.control}/state", timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


# Windows programs run under Wine as the Windows suites run them: the project's runner,
# in its prefix.
WINE_RUNNER, WINE_PREFIX, WINE_SERVER = wine.RUNNER, wine.PREFIX, wine.SERVER
wine_server = wine.server


def wine_server_pid():
    pid = wine.server_pid()
    if pid is None:
        raise RuntimeError(f"no Wine server runs for {WINE_PREFIX}")
    return pid


def port_open(port=PORT):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_port_free(timeout=120):
    deadline = time.monotonic() + timeout
    while port_open():
        if time.monotonic() > deadline:
            raise RuntimeError("port 43829 is held by another helper")
        time.sleep(0.5)


class Helper:
    """The testbed helper reading the fake game; `prefix` runs it under a tool (valgrind);
    `wine` runs a Windows testbed under Wine, on the server that the caller started."""

    def __init__(self, game=None, prefix=(), exe=None, wine=False):
        wait_port_free()
        if wine:
            prefix = (str(WINE_RUNNER),)
        self.bindir = Path(tempfile.mkdtemp(prefix="velmorra-bench-bin-"))
        # The helper opens the website at start; a stand-in keeps any browser out of the figures.
        opener = self.bindir / "xdg-open"
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        env = dict(os.environ, PATH=f"{self.bindir}:{os.environ['PATH']}")
        if game:
            env["VELMORRA_TESTBED_GAME_CA"] = str(game.pki / "ca.pem")
            env["VELMORRA_TESTBED_GAME_PORT"] = str(game.port)
        self.proc = subprocess.Popen([*prefix, str(exe or testbed_path())], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        _started.append(self)
        self.pid = self.proc.pid
        # Ready once its one thread waits in the event loop: start-up is over then. Not
        # by connecting to it, which would leave timers behind and wake an idle helper.
        deadline = time.monotonic() + 60
        while not (port_open() if wine else self.waiting_for_events()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("helper did not start serving")
            time.sleep(0.02)

    def threads(self):
        """The system's ids of the helper's threads."""
        return {int(t) for t in tasks(self.pid)}

    def waiting_for_events(self):
        try:
            call = Path(f"/proc/{self.pid}/syscall").read_text().split()
        except OSError:
            return False
        return call[:1] == [str(EPOLL_WAIT)]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
        self.proc.wait()
        self.proc.stdout.close()
        if self.bindir.exists():
            for f in self.bindir.iterdir():
                f.unlink()
            self.bindir.rmdir()


class Connection:
    """One kept-alive HTTP/1.1 connection; replies are read by Content-Length."""

    def __init__(self, port=PORT, tls_ca=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls_ca:
            ctx = ssl.create_default_context(cafile=str(tls_ca))
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            raw = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.sock = raw
        self.pending = b""

    def request(self, raw_request):
        self.sock.sendall(raw_request)
        data = self.pending
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before a reply")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
        length = int(match.group(1)) if match else 0
        while len(rest) < length:
            chunk = self.sock.recv(max(65536, length - len(rest)))
            if not chunk:
                raise ConnectionError("closed inside a reply")
            rest += chunk
        self.pending = rest[length:]
        return int(head.split(b" ", 2)[1]), rest[:length]

    def close(self):
        self.sock.close()


def get_request(path, token=None, browser=True, host=HOST):
    if browser:
        headers = [(k, token if k == "X-Velmorra-Token" else v) for k, v in BROWSER_HEADERS
                   if k != "X-Velmorra-Token" or token]
    else:
        headers = [("Host", host)] + ([("X-Velmorra-Token", token)] if token else [])
    return (f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode()


def pair(nonce="0123456789abcdef" * 4):
    query = urllib.parse.urlencode({"origin": MAIN_ORIGIN, "nonce": nonce})
    c = Connection()
    try:
        status, body = c.request(get_request(f"/connect?{query}", browser=False))
    finally:
        c.close()
    match = re.search(rb'"token":"([0-9a-f]{64})"', body)
    if status != 200 or not match:
        raise RuntimeError(f"pairing failed: {status}")
    return match.group(1).decode()


# --- the helper's accounts, from /proc ---

def tasks(pid):
    return [t for t in os.listdir(f"/proc/{pid}/task")]


def cpu_ticks(pid):
    """(utime, stime) of the whole process, in clock ticks (as /proc/PID/stat has them)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def cpu_ns(pid):
    """Time on CPU of all the process's threads, in nanoseconds (the scheduler's own count)."""
    return sum(int(Path(f"/proc/{pid}/task/{t}/schedstat").read_text().split()[0]) for t in tasks(pid))


def context_switches(pid):
    total = 0
    for t in tasks(pid):
        for line in Path(f"/proc/{pid}/task/{t}/status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def status_kb(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def memory_kb(pid):
    """smaps_rollup in kB. Private_Clean is mostly the executable's and libraries' code
    that no other process maps at the moment: it moves with what else runs."""
    out = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("Rss", "Private_Clean", "Private_Dirty", "Shared_Clean", "Shared_Dirty"):
            out[name] = int(rest.split()[0])
    return out


def private_kb(pid):
    """Private_Clean + Private_Dirty: the memory only this process holds."""
    m = memory_kb(pid)
    return m["Private_Clean"] + m["Private_Dirty"]


class CpuMark:
    def __init__(self, pid):
        self.pid = pid
        self.user, self.system = cpu_ticks(pid)
        self.ns = cpu_ns(pid)
        self.switches = context_switches(pid)
        self.wall = time.monotonic()

    def since(self, earlier):
        return {
            "cpu_s_stat": (self.user + self.system - earlier.user - earlier.system) / TICK,
            "user_s_stat": (self.user - earlier.user) / TICK,
            "system_s_stat": (self.system - earlier.system) / TICK,
            "cpu_s_sched": (self.ns - earlier.ns) / 1e9,
            "context_switches": self.switches - earlier.switches,
            "wall_s": self.wall - earlier.wall,
        }


def load_average():
    return Path("/proc/loadavg").read_text().split()[:3]


def machine_line():
    model = next((l.split(":", 1)[1].strip() for l in Path("/proc/cpuinfo").read_text().splitlines()
                  if l.startswith("model name")), "unknown CPU")
    return f"{model}, {os.cpu_count()} cores, Linux {os.uname().release}"


def save(name, result):
    RESULTS.mkdir(parents=True, exist_ok=True)
    result = dict(result, load_average=load_average(), machine=machine_line())
    (RESULTS / f"{name}.json").write_text(json.dumps(result, indent=1) + "\n")
    return result


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, round(p / 100 * (len(s) - 1))))]
