"""The Windows build's TLS client: the lean OpenSSL inside it still offers everything
OpenSSL's default client offers, reads the game and refuses the bad certificates as
before, and takes nothing from the folders OpenSSL has compiled in, neither from the
ones an earlier build named (paths of the build machine, which on Windows lie on the
current drive, where any user may create folders) nor from the fixed ones under
Program Files. Run under Wine with the testbed exe against the fake game.

OpenSSL's own client is the one built from the exe's locked source at OpenSSL's default
configuration (packaging/windows/build.sh --tests), never the machine's `openssl`, whose
version and defaults are the machine's."""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import threading

import pytest

from windows_support import (EXE, MINGW_CC, REFERENCE_OPENSSL, REPO, RUNNER, TESTBED, drive_c, e2e, require,
                             start_serving, windows_path)

SNAPSHOT = json.loads((REPO / "tests/fixtures/allgamedata-sample.snapshot.json").read_text())
PLANTED_MODULE = REPO / "tests/package/planted_module.c"
# Where the build before these folders were fixed had OpenSSL look: its install prefix
# in the checkout, a path without a drive, which Windows reads on the current drive.
# Run from a folder on Wine's drive Z: (the Linux root), that is this very folder.
OLD_PREFIX = REPO / "build/windows/deps/openssl"
OLD_DIRS = {"OPENSSLDIR": OLD_PREFIX / "ssl", "ENGINESDIR": OLD_PREFIX / "lib/engines-3",
            "MODULESDIR": OLD_PREFIX / "lib/ossl-modules"}

# A configuration that would end every handshake, and would load the legacy provider
# (a planted module) on the way.
BREAKING_CNF = """\
openssl_conf = planted
[planted]
ssl_conf = planted_ssl
providers = planted_providers
[planted_ssl]
system_default = planted_tls
[planted_tls]
MaxProtocol = TLSv1.1
[planted_providers]
default = planted_on
legacy = planted_on
[planted_on]
activate = 1
"""

# (name, fake game certificate, fake game mode, snapshot reply, status in diagnostics)
CASES = [
    ("match in play", "server", "ok", {"data": SNAPSHOT, "status": "daze"}, "daze"),
    ("foreign root", "other", "ok", {"status": "certificate-error"}, "certificate-error"),
    ("expired", "expired", "ok", {"status": "certificate-error"}, "certificate-error"),
    ("wrong name", "localhost", "ok", {"status": "certificate-error"}, "certificate-error"),
    ("TLS 1.1 only", "server", "tls1.1-only", {"status": "waiting"}, "game-data-unavailable"),
]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki") / "pki"
    subprocess.run([str(REPO / "tests/fake_game/make-test-pki.sh"), str(folder)], check=True)
    return folder


@pytest.fixture(scope="module")
def live_document(tmp_path_factory):
    text = (e2e.FIXTURES / "allgamedata-sample.json").read_text()
    at = text.rindex('"EventName": "GameEnd"')
    path = tmp_path_factory.mktemp("documents") / "live.json"
    path.write_text(text[:at] + '"EventName": "GameMid"' + text[at + len('"EventName": "GameEnd"'):])
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reference_client(args, conf, timeout=120):
    """OpenSSL's own client under Wine, reading only the configuration file `conf`."""
    require(REFERENCE_OPENSSL)
    return subprocess.run([str(RUNNER), str(REFERENCE_OPENSSL), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, env={**os.environ, "OPENSSL_CONF": windows_path(conf)})


def openssl_version(program_bytes):
    [named] = set(re.findall(rb"\0OpenSSL (\d+\.\d+\.\d+[a-z]?) +\d{1,2} [A-Z][a-z]{2} \d{4}\0", program_bytes))
    return named.decode()


def compiled_in_dirs():
    text = EXE.read_bytes()
    return {name: re.search(rb'%s: "([^"]*)"' % name.encode(), text).group(1).decode()
            for name in ("OPENSSLDIR", "ENGINESDIR", "MODULESDIR")}


def on_drive_c(windows, c_drive):
    """Where a path on drive C: lies in Wine's prefix."""
    assert windows[:3].upper() == "C:\\", windows
    return c_drive / windows[3:].replace("\\", "/")


# --- What the client offers -------------------------------------------------------

def client_hello(record):
    """Cipher suites, groups, key shares, signature algorithms and versions offered."""
    assert record[0] == 0x16 and record[5] == 0x01, "a TLS handshake record with a ClientHello"
    pos = 9 + 2 + 32
    pos += 1 + record[pos]
    (count,) = struct.unpack_from(">H", record, pos)
    suites = list(struct.unpack_from(f">{count // 2}H", record, pos + 2))
    pos += 2 + count
    pos += 1 + record[pos]
    (end,) = struct.unpack_from(">H", record, pos)
    pos, end = pos + 2, pos + 2 + end
    offered = {"cipher suites": suites}
    while pos < end:
        kind, length = struct.unpack_from(">HH", record, pos)
        body = record[pos + 4:pos + 4 + length]
        if kind == 10:
            offered["groups"] = list(struct.unpack_from(f">{length // 2 - 1}H", body, 2))
        elif kind == 13:
            offered["signature algorithms"] = list(struct.unpack_from(f">{length // 2 - 1}H", body, 2))
        elif kind == 43:
            offered["versions"] = list(struct.unpack_from(f">{body[0] // 2}H", body, 1))
        elif kind == 51:
            shares, at = [], 2
            while at < len(body):
                group, size = struct.unpack_from(">HH", body, at)
                shares.append(group)
                at += 4 + size
            offered["key shares"] = shares
        pos += 4 + length
    return offered


class HelloCatcher:
    """Accepts one connection, keeps the first TLS record it receives, and closes."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.record = None
        self.thread = threading.Thread(target=self.catch, daemon=True)
        self.thread.start()

    def catch(self):
        self.server.settimeout(120)
        conn, _ = self.server.accept()
        with conn:
            data = b""
            while len(data) < 5 or len(data) < 5 + struct.unpack_from(">H", data, 3)[0]:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.record = data

    def result(self):
        self.thread.join(timeout=150)
        self.server.close()
        assert self.record, "no ClientHello arrived"
        return client_hello(self.record)


def test_client_offers_what_openssls_default_client_offers(pki, tmp_path):
    """OpenSSL's own client of the same version, at its built-in defaults and with TLS
    1.2 as the lowest version like the helper, is the reference: every cipher suite and
    key exchange (groups and key shares), and every signature algorithm it offers, the
    helper offers in the same order."""
    require(TESTBED, REFERENCE_OPENSSL)
    assert openssl_version(REFERENCE_OPENSSL.read_bytes()) == openssl_version(TESTBED.read_bytes())
    reference = HelloCatcher()
    empty = tmp_path / "empty.cnf"
    empty.write_text("")
    reference_client(["s_client", "-connect", f"127.0.0.1:{reference.port}", "-no_tls1", "-no_tls1_1"], empty)
    expected = reference.result()

    catcher = HelloCatcher()
    helper = start_serving(TESTBED, tmp_path, env={"VELMORRA_TESTBED_GAME_CA": windows_path(pki / "ca.pem"),
                                                   "VELMORRA_TESTBED_GAME_PORT": str(catcher.port)})
    try:
        _, token = e2e.pair()
        assert e2e.token_get("/snapshot", token)[1] == {"status": "waiting"}
    finally:
        helper.stop()
    offered = catcher.result()
    assert offered == expected
    assert offered["versions"] == [0x0304, 0x0303]


# --- Reading the game, with and without planted files --------------------------------

@pytest.fixture(scope="module")
def planted_module(tmp_path_factory):
    dll = tmp_path_factory.mktemp("module") / "planted.dll"
    subprocess.run([MINGW_CC, "-shared", "-O1", "-o", str(dll), str(PLANTED_MODULE)], check=True)
    return dll


@pytest.fixture
def planted(planted_module, tmp_path):
    """A breaking openssl.cnf, a ct_log_list.cnf and provider and engine modules in
    every folder the exe names and in the folders the earlier build named; removed
    afterwards. Yields the planted files."""
    c_drive = drive_c()
    folders = [on_drive_c(path, c_drive) for path in compiled_in_dirs().values()] + list(OLD_DIRS.values())
    made_roots = []
    for folder in folders:
        root = folder
        while not root.parent.exists():
            root = root.parent
        if not root.exists():
            made_roots.append(root)
        folder.mkdir(parents=True, exist_ok=True)
    files = []
    for folder in folders:
        (folder / "openssl.cnf").write_text(BREAKING_CNF)
        (folder / "ct_log_list.cnf").write_text("enabled_logs = planted\n[planted]\nkey = not a key\n")
        for name in ("legacy.dll", "default.dll", "capi.dll", "padlock.dll", "loader_attic.dll"):
            shutil.copyfile(planted_module, folder / name)
        files += [folder / name for name in ("openssl.cnf", "ct_log_list.cnf", "legacy.dll", "capi.dll")]
    yield files
    for root in made_roots:
        shutil.rmtree(root, ignore_errors=True)
    for folder in folders:
        for name in ("openssl.cnf", "ct_log_list.cnf", "legacy.dll", "default.dll", "capi.dll", "padlock.dll",
                     "loader_attic.dll", "legacy.dll.loaded", "default.dll.loaded", "capi.dll.loaded"):
            (folder / name).unlink(missing_ok=True)


def read_every_case(pki, live_document, tmp_path, env=None, cwd=None):
    """The snapshot reply and the diagnostics' status for each case, from one testbed."""
    port = free_port()
    env = {"VELMORRA_TESTBED_GAME_CA": windows_path(pki / "ca.pem"), "VELMORRA_TESTBED_GAME_PORT": str(port),
           **(env or {})}
    helper = start_serving(TESTBED, tmp_path, env=env, cwd=cwd)
    seen = {}
    try:
        _, token = e2e.pair()
        for name, cert, mode, _, _ in CASES:
            game = e2e.FakeGame(pki, port=port, cert=cert, mode=mode, body=live_document)
            try:
                seen[name] = (e2e.token_get("/snapshot", token)[1], e2e.token_get("/diagnostics", token)[1]["gameStatus"])
            finally:
                game.stop()
    finally:
        errors = helper.stop()
    return seen, errors


EXPECTED = {name: (reply, status) for name, _, _, reply, status in CASES}


def test_reads_the_game_and_refuses_bad_certificates(pki, live_document, tmp_path):
    require(TESTBED)
    seen, errors = read_every_case(pki, live_document, tmp_path)
    assert seen == EXPECTED
    assert errors == b""


def test_planted_files_change_nothing(pki, live_document, planted, tmp_path):
    require(TESTBED)
    # OpenSSL's own variables point at the planted files too.
    cnf = next(path for path in planted if path.name == "openssl.cnf")
    env = {"OPENSSL_CONF": windows_path(cnf), "OPENSSL_MODULES": windows_path(cnf.parent),
           "OPENSSL_ENGINES": windows_path(cnf.parent)}
    seen, errors = read_every_case(pki, live_document, tmp_path, env=env, cwd=tmp_path)
    assert seen == EXPECTED
    assert errors == b""
    assert all(path.exists() for path in planted)
    assert [path for path in planted if path.with_name(path.name + ".loaded").exists()] == []


def test_planted_files_would_break_what_reads_them(pki, planted, planted_module, tmp_path):
    """The plants are not harmless by themselves: OpenSSL's own client fails its
    handshake with the configuration, and Windows runs the module's code on loading."""
    empty = tmp_path / "empty.cnf"
    empty.write_text("")
    game = e2e.FakeGame(pki, body=e2e.FIXTURES / "allgamedata-sample.json")
    try:
        cnf = next(path for path in planted if path.name == "openssl.cnf")
        results = [reference_client(["s_client", "-connect", f"127.0.0.1:{game.port}", "-CAfile",
                                     windows_path(pki / "ca.pem"), "-verify_return_error"], conf)
                   for conf in (empty, cnf)]
    finally:
        game.stop()
    assert [r.returncode == 0 for r in results] == [True, False], results[1].stderr[-300:]
    dll = tmp_path / "probe.dll"
    shutil.copyfile(planted_module, dll)
    subprocess.run([str(RUNNER), "rundll32", f"{windows_path(dll)},Touch"], capture_output=True, timeout=120)
    assert dll.with_name("probe.dll.loaded").exists()


def test_compiled_in_folders_are_fixed_and_only_administrators_write_them():
    require(EXE)
    for name, path in compiled_in_dirs().items():
        assert path.startswith("C:\\Program Files\\Velmorra Daze\\"), (name, path)
    assert str(REPO).encode() not in EXE.read_bytes(), "a build folder in the exe"
