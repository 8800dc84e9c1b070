"""Wine as the Windows suites and the benchmarks run it: the project's runner and prefix,
and the prefix's server, which makes and keeps the sockets of every program it serves.
"""
import os
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUNNER = HERE / "run-exe.sh"
PREFIX = Path(os.environ.get("WINEPREFIX", HERE.parents[1] / "build/windows/wineprefix"))
SERVER = "/usr/lib/wine/wineserver"


def server(*options):
    """Stops the prefix's server (--stop), or starts a persistent one (--keep-server) in
    this network namespace, where its programs' sockets then are."""
    subprocess.run([str(RUNNER), *options], check=True, stdout=subprocess.DEVNULL)


def server_pid(prefix=PREFIX):
    """The process id of the server of `prefix` (a path, str or bytes), or None when none
    runs. The server works in a folder named for the prefix's device and inode."""
    st = os.stat(prefix)
    folder = f"/server-{st.st_dev:x}-{st.st_ino:x}"
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/cwd").endswith(folder):
                return int(entry)
        except OSError:
            pass
    return None
