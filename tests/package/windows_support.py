"""What the Windows suites share: the end-to-end suite's helpers (imported, not copied),
the executables under test, and programs run under Wine through
tests/wine/run-exe.sh, so that its prefix and settings are the project's.

VELMORRA_WINDOWS_EXE and VELMORRA_WINDOWS_TESTBED name the executables (default: the
ones packaging/windows/build.sh leaves in build/windows), VELMORRA_WINDOWS_REFERENCE_OPENSSL
OpenSSL's own client built from the same locked source (default: the one
packaging/windows/build.sh --tests leaves in build/windows/deps/openssl-reference).
"""
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "e2e"), str(HERE.parent / "wine")]
import e2e_helpers  # noqa: E402
import wine  # noqa: E402

e2e = e2e_helpers.load()
REPO = e2e.REPO
RUNNER = wine.RUNNER
EXE = Path(os.environ.get("VELMORRA_WINDOWS_EXE", REPO / "build/windows/velmorra-daze.exe"))
TESTBED = Path(os.environ.get("VELMORRA_WINDOWS_TESTBED", REPO / "build/windows/velmorra-daze-testbed.exe"))
REFERENCE_OPENSSL = Path(os.environ.get("VELMORRA_WINDOWS_REFERENCE_OPENSSL",
                                      REPO / "build/windows/deps/openssl-reference/openssl.exe"))
WINEPREFIX = wine.PREFIX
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
            raise AssertionError(f"{path} is missing: build it with packaging/windows/build.sh")


class WineProgram(e2e.Helper):
    """A Windows program under Wine, started through the project's runner whatever
    VELMORRA_RUNNER says, with the end-to-end suite's stand-in for the browser."""

    def __init__(self, exe, tmp_path, args=(), env=None, cwd=None):
        tmp_path.mkdir(parents=True, exist_ok=True)
        super().__init__(tmp_path, str(exe), args, env, launcher=[str(RUNNER)], cwd=cwd)

    def read_line(self, timeout=60):
        line = super().read_line(timeout)
        assert line.endswith("\n"), f"the program ended after {line!r}"
        return line

    def read_banner(self):
        """The banner's three lines once the port is open, or the port-busy text."""
        lines = [self.read_line(), self.read_line()]
        if lines[0].startswith("Cannot start:"):
            return lines
        lines.append(self.read_line())
        assert lines[0].startswith("Velmorra Daze "), lines
        deadline = time.monotonic() + 30
        while not e2e.port_open():
            assert time.monotonic() < deadline, "banner printed but the port is not open"
            time.sleep(0.1)
        return lines


def start_serving(exe, tmp_path, env=None, cwd=None, attempts=5, program=WineProgram):
    """Starts a helper once the fixed port is free, again if another helper took it
    first; returns it once its banner is out and the port is open."""
    for attempt in range(attempts):
        e2e.wait_port_free(timeout=180)
        helper = program(exe, tmp_path / f"run-{attempt}", env=env, cwd=cwd)
        try:
            lines = helper.read_banner()
            if not lines[0].startswith("Cannot start:"):
                assert "".join(lines) == e2e.BANNER, lines
                helper.banner = lines
                return helper
        except BaseException:
            helper.stop()
            raise
        helper.stop()
    raise AssertionError("another helper kept taking the port")
