#!/usr/bin/env bash
# Runs a Windows x86-64 program under Wine in the project's own prefix, e.g.
#   tests/wine/run-exe.sh build/windows/velmorra-daze.exe --diagnose
# Meant as a command prefix for test suites: standard input, output, error and the exit
# status are the program's, and the script execs Wine, so its process id is the
# program's own and a signal to it stops the program.
#
# For a test session:
#   tests/wine/run-exe.sh --keep-server   keeps Wine's server running between
#                                              programs (a start then takes ~0.2 s, not ~2 s)
#   tests/wine/run-exe.sh --stop          ends every Windows process of the prefix and
#                                              the server; also clears a child that a program
#                                              was starting when it was killed, which Wine
#                                              can leave hanging
#
# Environment: WINEPREFIX (default build/windows/wineprefix), WINEDEBUG (default -all).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

if [ $# -eq 0 ]; then
    echo "usage: $0 PROGRAM.exe [ARGUMENT...] | --keep-server | --stop" >&2
    exit 64
fi
if [ ! -x "$wine" ]; then
    echo "run-windows-exe: $wine is missing (apt-get install wine64)" >&2
    exit 127
fi

export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# A console program needs neither the .NET nor the HTML engine; without this the first
# start would try to fetch their installers.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# The first start builds the prefix (half a minute). Do it once, apart from the
# program, so that its output and start-up time are the program's alone; the lock
# keeps parallel test runs from building it twice.
prepare_prefix() {
    [ -f "$WINEPREFIX/.ready" ] && return 0
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.ready" ]; then
            "$wine" wineboot --init >/dev/null 2>&1
            "$wineserver" --wait
            touch "$WINEPREFIX/.ready"
        fi
    ) 9>"$WINEPREFIX.lock"
}

case "$1" in
    --stop)
        [ -d "$WINEPREFIX" ] || exit 0
        # Fails only when no server runs, and then nothing is left to stop.
        "$wineserver" --kill 2>/dev/null || true
        "$wineserver" --wait 2>/dev/null || true
        ;;
    --keep-server)
        prepare_prefix
        # A server that already runs cannot be made persistent; it serves all the same.
        "$wineserver" --persistent 2>/dev/null || echo "run-windows-exe: Wine's server already runs" >&2
        # Start the prefix's services now, away from the caller's streams: started by a
        # program they would keep its standard error open, and a kept server keeps
        # them running, so a reader of that pipe would never see its end.
        "$wine" wineboot </dev/null >/dev/null 2>&1
        ;;
    *)
        prepare_prefix
        exec "$wine" "$@"
        ;;
esac
