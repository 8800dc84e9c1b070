"""The player's zip for Windows: its contents, checksums, licence notices and
reproducibility, and the diagnostic script run under Wine with and without the helper.

VELMORRA_WINDOWS_EXE names the executable to pack (default build/windows/velmorra-daze.exe).
Wine runs through tests/wine/run-exe.sh, so its prefix and settings are the project's.
"""
import hashlib
import importlib.util
import os
import re
import shutil
import socket
import subprocess
import tarfile
import threading
import time
import zipfile
from pathlib import Path

import pytest

from windows_support import EXE, REPO, RUNNER, TESTBED, WineProgram, e2e, start_serving, windows_path

SOURCES = REPO / "packaging/windows"
SCRIPT = "Diagnose-Velmorra-Windows.cmd"
NOTICES = "THIRD-PARTY-NOTICES.txt"
LINK_MAP = REPO / "build/windows/cmake/velmorra-daze.exe.map"
HELPER_PORT = 43829
GAME_PORT = 2999

# Texts of the helper and its page that README.txt quotes.
CONSOLE_TEXTS = [
    "Cannot start: Velmorra Daze may already be running. Close the old helper before starting this version.",
    "Press Enter to close.",
    "The local connection stopped. Restart Velmorra Daze.",
    "Bundled Riot certificate is invalid",
]
PAGE_TEXTS = [
    "Helper unavailable. Restart it, then reconnect from Velmorra.",
    "The League certificate could not be verified. Download a current helper; do not disable certificate verification.",
    "Cannot reach the helper. On Windows, run Diagnose-Velmorra-Windows.cmd from the extracted folder.",
]
STATE_LINE = re.compile(r"^127\.0\.0\.1:(\d+) \(([^)]*)\): (listening|not listening)", re.M)


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(velmorra-daze VERSION (\d+\.\d+\.\d+)", text, re.M).group(1)


BILL = f"velmorra-daze-{project_version()}-windows-amd64.cdx.json"
NAMES = ["velmorra-daze.exe", SCRIPT, "README.txt", NOTICES, BILL, "SHA256SUMS"]


def package(exe, out, env=None):
    result = subprocess.run(
        [str(REPO / "packaging/windows/package.sh"), str(exe), str(out)],
        capture_output=True, text=True, env={**os.environ, **(env or {})}, check=True,
    )
    return Path(result.stdout.strip())


def held_by_a_connection(port):
    """Whether a socket on this machine has `port` as its local port and is connected
    or half-closed: what Wine's netstat shows, listener or not, for example a helper of
    another suite that is still ending."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            local, _, state = line.split()[1:4]
            if int(local.rsplit(":", 1)[1], 16) == port and state in ("01", "08"):  # ESTABLISHED, CLOSE_WAIT
                return True
    return False


def port_in_use(port):
    return e2e.port_open(port) or held_by_a_connection(port)


def wait_port_free(port, timeout=180, in_use=e2e.port_open):
    # Other suites start their own helper on the fixed port: wait for them.
    deadline = time.monotonic() + timeout
    while in_use(port):
        if time.monotonic() > deadline:
            pytest.fail(f"port {port} stayed busy for {timeout}s")
        time.sleep(0.5)


@pytest.fixture(scope="module")
def zip_path(tmp_path_factory):
    if not EXE.is_file():
        pytest.fail(f"{EXE} is missing: build it with packaging/windows/build.sh")
    return package(EXE, tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="module")
def unpacked(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


@pytest.fixture(scope="module")
def diagnose_document():
    """The helper's own --diagnose output, which the script must pass on unchanged."""
    result = subprocess.run([str(RUNNER), str(EXE), "--diagnose"], capture_output=True, timeout=120, check=True)
    assert result.stdout.count(b"\n") == 9
    return result.stdout


def test_zip_holds_the_release_files(zip_path, unpacked):
    assert zip_path.name == f"velmorra-daze-{project_version()}-windows-amd64.zip"
    with zipfile.ZipFile(zip_path) as archive:
        assert [info.filename for info in archive.infolist()] == NAMES
        assert archive.testzip() is None
    assert unpacked["velmorra-daze.exe"] == EXE.read_bytes()
    assert unpacked[SCRIPT] == (SOURCES / SCRIPT).read_bytes()


def test_checksums_cover_the_other_files(unpacked):
    lines = unpacked["SHA256SUMS"].decode("ascii").split("\n")
    assert lines[-1] == "", "ends with a line feed"
    expected = [f"{hashlib.sha256(unpacked[name]).hexdigest()}  {name}" for name in NAMES[:-1]]
    assert lines[:-1] == expected


def test_published_checksums_and_bill_beside_the_zip(zip_path, unpacked):
    published = (zip_path.parent / "SHA256SUMS").read_text()
    assert (zip_path.parent / BILL).read_bytes() == unpacked[BILL]
    assert published == "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in (
        (zip_path.name, zip_path.read_bytes()), (BILL, unpacked[BILL]), ("velmorra-daze.exe", EXE.read_bytes())))


def load_script(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), REPO / "packaging" / "windows" / name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def owners(paths):
    """{path: (kind, package)} of linked files: a source package built under
    build/windows/deps/NAME, or the installed Debian package that holds the file."""
    deps = REPO / "build/windows/deps"
    found, installed = {}, {}
    for path in paths:
        real = Path(os.path.realpath(path))
        if real.is_relative_to(deps):
            found[path] = ("source", real.relative_to(deps).parts[0])
        else:
            installed[str(real)] = path
    listing = subprocess.run(["dpkg", "-S", *installed], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        package, real = line.split(": ", 1)
        found[installed[real]] = ("installed", package.split(":")[0])
    assert set(found) == set(paths)
    return found


def expected_texts(kind, package):
    """The texts a package's notice must hold, read here from the package itself: for a
    built source package its upstream licence file and Debian's copyright file; for an
    installed package Debian's copyright file (for Boost, whose file covers every Boost
    library in 2 MB, its licence paragraph)."""
    if kind == "installed":
        text = (Path("/usr/share/doc") / package / "copyright").read_text(encoding="utf-8")
        if package.startswith("libboost"):
            [text] = [p for p in text.split("\n\n") if p.startswith("License: BSL-1.0\n")]
        return [text.strip("\n")]
    texts = []
    for tarball in (REPO / "build/windows/deps/downloads" / package).iterdir():
        if not re.search(r"\.tar\.(gz|bz2|xz)$", tarball.name):
            continue
        with tarfile.open(tarball) as archive:
            for member in archive:
                parts = member.name.split("/")
                if member.isfile() and (member.name == "debian/copyright" or (
                        len(parts) == 2 and re.fullmatch(r"(LICENSE|COPYING)(\.txt)?", parts[1]))):
                    texts.append(archive.extractfile(member).read().decode("utf-8").strip("\n"))
                    break
    assert len(texts) == 2, f"{package}: an upstream licence file and debian/copyright"
    return texts


def test_notices_hold_the_texts_of_every_component_of_the_link_map(unpacked):
    """Every component that packaging/windows/size-by-component.py finds in the exe's link map comes
    from a package whose licence and notices are in the zip, as that package has them.
    The helper's own code is compiled with Boost's headers; the linker's own tables are
    no one's code."""
    if not LINK_MAP.is_file():
        pytest.fail(f"{LINK_MAP} is missing: build it with packaging/windows/build.sh")
    notices = unpacked[NOTICES].decode("utf-8")
    assert notices.count("\n") == notices.count("\r\n"), "Notepad's line ends throughout"
    notices = notices.replace("\r\n", "\n")
    sizes = load_script("size-by-component.py")
    linked = {}  # file -> its component
    for output, size, source in sizes.inputs(LINK_MAP):
        component = sizes.component(source)
        if output in sizes.KEPT and size and component != "linker-made relocation tables":
            linked[source.split("(", 1)[0]] = component
    packages = {("installed", "libboost1.81-dev"): {"helper code and resources"}}
    others = {path: component for path, component in linked.items() if component != "helper code and resources"}
    for path, package in owners(list(others)).items():
        packages.setdefault(package, set()).add(others[path])
    for (kind, package), components in packages.items():
        for text in expected_texts(kind, package):
            assert text in notices, f"{package} ({', '.join(sorted(components))}): {text[:80]!r}"
        assert re.search(rf"^(Debian|Debian source) package {re.escape(package)} \S+; licence ", notices, re.M), package


def test_built_zip_holds_no_test_program():
    """The zip that packaging/windows/build.sh wrote, with the testbed and the unit tests built beside it."""
    built = EXE.parent / f"velmorra-daze-{project_version()}-windows-amd64.zip"
    if not built.is_file():
        pytest.fail(f"{built} is missing: build it with packaging/windows/build.sh")
    test_programs = [EXE.parent / name for name in ("velmorra-daze-testbed.exe", "velmorra-tests.exe")]
    with zipfile.ZipFile(built) as archive:
        assert archive.namelist() == NAMES
        assert archive.read("velmorra-daze.exe") == EXE.read_bytes()
        for program in test_programs:  # built beside it by the test command: absent is a failure
            assert all(archive.read(name) != program.read_bytes() for name in NAMES), program.name


def pe_header(exe):
    """The PE header fields and the DLLs an executable imports, as objdump shows them."""
    text = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], capture_output=True, text=True,
                          check=True).stdout
    kept = ("Characteristics", "Time/Date", "Magic", "MajorLinkerVersion", "MinorLinkerVersion",
            "MajorOSystemVersion", "MajorSubsystemVersion", "MinorSubsystemVersion", "Subsystem",
            "DllCharacteristics", "SizeOfStackReserve", "SizeOfHeapReserve")
    fields = [line for line in text.splitlines() if line.split("\t", 1)[0] in kept]
    dlls = sorted(re.findall(r"DLL Name: (\S+)", text))
    return fields, dlls


def test_testbed_is_linked_and_stripped_as_the_helper():
    if not TESTBED.is_file():
        pytest.fail(f"{TESTBED} is missing: build it with packaging/windows/build.sh --tests")
    helper_fields, helper_dlls = pe_header(EXE)
    testbed_fields, testbed_dlls = pe_header(TESTBED)
    assert testbed_fields == helper_fields
    assert testbed_dlls == helper_dlls, "the same static runtime and libraries, no DLL of their own"


def test_packaging_again_gives_identical_bytes(zip_path, tmp_path):
    # Another copy of the exe with another file time, another folder and another
    # time zone: none of them may reach the zip.
    exe = tmp_path / "copy" / "velmorra-daze.exe"
    exe.parent.mkdir()
    shutil.copyfile(EXE, exe)
    os.utime(exe, (1_000_000_000, 1_000_000_000))
    again = package(exe, tmp_path / "out", env={"TZ": "Pacific/Kiritimati"})
    assert again.name == zip_path.name
    assert again.read_bytes() == zip_path.read_bytes()


def test_entry_times_come_from_source_date_epoch(tmp_path):
    zip_path = package(EXE, tmp_path, env={"SOURCE_DATE_EPOCH": "1700000000", "TZ": "America/New_York"})
    with zipfile.ZipFile(zip_path) as archive:
        assert {info.date_time for info in archive.infolist()} == {(2023, 11, 14, 22, 13, 20)}


@pytest.mark.parametrize("name", ["README.txt", SCRIPT])
def test_text_files_are_ascii_with_crlf_lines(unpacked, name):
    for data in (unpacked[name], (SOURCES / name).read_bytes()):
        data.decode("ascii")
        assert data.endswith(b"\r\n")
        assert data.count(b"\n") == data.count(b"\r\n") == data.count(b"\r"), "a bare CR or LF"


def test_readme_quotes_the_real_texts(unpacked):
    readme = unpacked["README.txt"].decode("ascii")
    assert "@" not in readme, "a placeholder was left"
    assert f"Version {project_version()}\r\n" in readme
    exe = EXE.read_bytes()
    page = (REPO / "assets/connect.html").read_text()
    for text in CONSOLE_TEXTS:
        assert text.encode() in exe, f"the helper does not print {text!r}"
        assert f"\r\n  {text}\r\n" in readme
    for text in PAGE_TEXTS:
        assert text in page, f"the page does not show {text!r}"
        assert f"\r\n  {text}\r\n" in readme
    for name in NAMES + ["velmorra-diagnostics.txt", "43829"]:
        assert name in readme


class Listener:
    """Something on the game's port, with one connection held open."""

    def __init__(self, port):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen()
        self.client = socket.create_connection(("127.0.0.1", port))
        self.accepted, _ = self.server.accept()

    def close(self):
        for s in (self.client, self.accepted, self.server):
            s.close()


class WineHelper(WineProgram):
    """velmorra-daze.exe under Wine, with a stand-in for the browser it opens."""

    connection = None

    def hold_connection(self):
        # A complete request keeps the connection open for the idle time, not just
        # the time limit of a request's head.
        self.connection = socket.create_connection(("127.0.0.1", HELPER_PORT), timeout=10)
        self.connection.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:43829\r\n\r\n")
        reply = b""
        while b"Start the connection from" not in reply:
            chunk = self.connection.recv(4096)
            assert chunk, f"the helper closed the connection: {reply!r}"
            reply += chunk

    def stop(self):
        if self.connection:
            self.connection.close()
        return super().stop()


def unpack_into(folder, unpacked, names):
    folder.mkdir(parents=True)
    for name in names:
        (folder / name).write_bytes(unpacked[name])


def run_script(folder, cwd):
    """Runs the script from another current folder with its input closed at once,
    as a double-click would if nobody pressed a key."""
    result = subprocess.run(
        [str(RUNNER), "cmd", "/c", windows_path(folder / SCRIPT)],
        cwd=cwd, input=b"", capture_output=True, timeout=120,
    )
    assert result.returncode == 0, (result.returncode, result.stdout[-400:], result.stderr[-400:])
    report = (folder / "velmorra-diagnostics.txt").read_bytes()
    return result.stdout, report


def port_states(report):
    return {int(port): state for port, _, state in STATE_LINE.findall(report.decode("ascii"))}


def check_common(folder, cwd, files, stdout, report, tmp_path):
    assert report in stdout, "the console shows the whole report"
    assert b"Saved as velmorra-diagnostics.txt in this folder." in stdout
    assert stdout.rstrip().endswith(b"Press any key to continue..."), "it waits for a key last"
    assert sorted(p.name for p in folder.iterdir()) == sorted(files + ["velmorra-diagnostics.txt"])
    assert list(cwd.iterdir()) == [], "nothing is written to the current folder"
    text = report.decode("ascii")
    assert f"Folder: {folder.name}\r\n" in text
    # Its own folder's name and nothing of the path above it.
    assert windows_path(tmp_path).lower() not in text.lower() and str(tmp_path) not in text
    assert "Z:\\" not in text


class PortWatch:
    """Notes whether either port was taken at any moment while it runs: Wine's
    netstat sees another suite's helper only while it has a connection open."""

    def __init__(self):
        self.seen_busy = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)

    def watch(self):
        while not self.done.is_set():
            self.seen_busy |= port_in_use(HELPER_PORT) or port_in_use(GAME_PORT)
            self.done.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def run_without_others(folder, cwd, clean_runs=3):
    """Runs the script while neither port is in use, again if another suite took one.
    Wine's netstat lists every connection on this machine, so one opened for a moment
    between two samples of the watch can still show a port as held: such a run is
    repeated, a few times at most, so that a script that always reports wrongly fails."""
    deadline = time.monotonic() + 300
    result = None
    while time.monotonic() < deadline and clean_runs:
        wait_port_free(HELPER_PORT, in_use=port_in_use)
        wait_port_free(GAME_PORT, in_use=port_in_use)
        with PortWatch() as watch:
            result = run_script(folder, cwd)
        if watch.seen_busy:
            continue
        clean_runs -= 1
        if set(port_states(result[1]).values()) == {"not listening"}:
            break
    if result is None:
        pytest.fail("the ports never stayed free for the length of one run")
    return result


def test_diagnose_without_helper_or_game(unpacked, diagnose_document, tmp_path):
    folder = tmp_path / "Velmorra Daze package"
    cwd = tmp_path / "elsewhere"
    cwd.mkdir()
    unpack_into(folder, unpacked, NAMES)
    stdout, report = run_without_others(folder, cwd)
    check_common(folder, cwd, NAMES, stdout, report, tmp_path)
    assert b"velmorra-daze.exe --diagnose:\r\n" + diagnose_document in report
    assert port_states(report) == {HELPER_PORT: "not listening", GAME_PORT: "not listening"}
    assert b"Velmorra Daze is not running." in report


def test_diagnose_with_helper_and_game(unpacked, diagnose_document, tmp_path):
    folder = tmp_path / "Velmorra Daze package"
    cwd = tmp_path / "elsewhere"
    cwd.mkdir()
    unpack_into(folder, unpacked, NAMES)
    wait_port_free(GAME_PORT)
    helper = start_serving(folder / "velmorra-daze.exe", tmp_path, program=WineHelper)
    game = None
    try:
        # README.txt quotes the banner that this very exe prints.
        readme = unpacked["README.txt"].decode("ascii")
        assert "".join(f"  {line.rstrip()}\r\n" for line in helper.banner) in readme
        # Wine's netstat lists connections but no listening sockets, so the test keeps
        # one connection open to each port, as the sharing page and the game would.
        helper.hold_connection()
        game = Listener(GAME_PORT)
        stdout, report = run_script(folder, cwd)
    finally:
        if game:
            game.close()
        helper.stop()
    check_common(folder, cwd, NAMES, stdout, report, tmp_path)
    assert b"velmorra-daze.exe --diagnose:\r\n" + diagnose_document in report
    assert port_states(report) == {HELPER_PORT: "listening", GAME_PORT: "listening"}
    assert b"Velmorra Daze is not running." not in report


def test_diagnose_outside_the_extracted_folder(unpacked, tmp_path):
    # Opened from inside the zip, Windows extracts the script alone.
    folder = tmp_path / "Temp1_velmorra package"
    cwd = tmp_path / "elsewhere"
    cwd.mkdir()
    unpack_into(folder, unpacked, [SCRIPT])
    stdout, report = run_without_others(folder, cwd)
    check_common(folder, cwd, [SCRIPT], stdout, report, tmp_path)
    assert b"velmorra-daze.exe is not in this folder. Extract the whole zip file first" in report
    assert b"{" not in report
    assert set(port_states(report)) == {HELPER_PORT, GAME_PORT}
