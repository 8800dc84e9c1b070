"""What the Windows suites share: the end-to-end suite's helpers (imported, not copied),
the executables under test, and programs run under Wine through
scripts/run-windows-exe.sh, so that its prefix and settings are the project's.

VELMORRA_WINDOWS_EXE and VELMORRA_WINDOWS_TESTBED name the executables (default: the
ones scripts/build-windows.sh leaves in build/windows).
"""
import importlib.util
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _load_e2e():
    name = "velmorra_e2e_support"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, HERE.parent / "e2e" / "conftest.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


e2e = _load_e2e()
REPO = e2e.REPO
RUNNER = REPO / "scripts/run-windows-exe.sh"
EXE = Path(os.environ.get("VELMORRA_WINDOWS_EXE", REPO / "build/windows/velmorra-daze.exe"))
TESTBED = Path(os.environ.get("VELMORRA_WINDOWS_TESTBED", REPO / "build/windows/velmorra-daze-testbed.exe"))
WINEPREFIX = Path(os.environ.get("WINEPREFIX", REPO / "build/windows/wineprefix"))
MINGW_CC = "x86_64-w64-mingw32-gcc-posix"


def windows_path(path):
    """A Linux path as a Windows program sees it: Wine's drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


def drive_c():
    """The Linux folder behind Wine's drive C:, made if the prefix is new."""
    subprocess.run([str(RUNNER), "cmd", "/c", "rem"], check=True, capture_output=True, timeout=300)
    return WINEPREFIX / "drive_c"


def require(*paths):
    for path in paths:
        if not Path(path).is_file():
            raise AssertionError(f"{path} is missing: build it with scripts/build-windows.sh")


class WineProgram:
    """A Windows program under Wine with piped standard streams, in its own session,
    with a stand-in for the browser that the helper opens."""

    def __init__(self, exe, tmp_path, args=(), env=None, cwd=None):
        bindir = tmp_path / "bin"
        bindir.mkdir(parents=True, exist_ok=True)
        opener = bindir / "xdg-open"
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        full_env = {**os.environ, "PATH": f"{bindir}:{os.environ['PATH']}", **(env or {})}
        self.proc = subprocess.Popen(
            [str(RUNNER), str(exe), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=full_env, cwd=cwd, start_new_session=True, bufsize=0,
        )

    def read_line(self, timeout=60):
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            assert left > 0 and select.select([self.proc.stdout], [], [], left)[0], f"no line, got {line!r}"
            char = self.proc.stdout.read(1)
            assert char, f"the program ended after {line!r}"
            line += char
        return line.decode()

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)
        rest = self.proc.stderr.read()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()
        return rest


def start_serving(exe, tmp_path, env=None, cwd=None, attempts=5):
    """Starts a helper once the fixed port is free, again if another helper took it
    first; returns it once its banner is out and the port is open."""
    for attempt in range(attempts):
        e2e.wait_port_free(timeout=180)
        program = WineProgram(exe, tmp_path / f"run-{attempt}", env=env, cwd=cwd)
        try:
            lines = [program.read_line(), program.read_line()]
            if lines[0].startswith("Cannot start:"):
                program.stop()
                continue
            lines.append(program.read_line())
            assert "".join(lines) == e2e.BANNER, lines
            deadline = time.monotonic() + 30
            while not e2e.port_open():
                assert time.monotonic() < deadline, "banner printed but the port is not open"
                time.sleep(0.1)
            return program
        except BaseException:
            program.stop()
            raise
    raise AssertionError("another helper kept taking the port")
