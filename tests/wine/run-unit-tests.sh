#!/usr/bin/env bash
# Runs the Windows build of the unit tests under Wine, e.g.
#   tests/wine/run-unit-tests.sh [build/windows/velmorra-tests.exe] [--gtest_filter=...]
# A Windows program under Wine cannot start and stop a Linux one, so this script starts
# the fake game server that the game client tests read from, names it to them in the
# environment, and stops it afterwards. Exit status: the test program's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exe=$root/build/windows/velmorra-tests.exe
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    exe=$(realpath "$1")
    shift
fi
[ -f "$exe" ] || { echo "run-windows-unit-tests: $exe is missing (packaging/windows/build.sh --tests)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorra-windows-unit.XXXXXX")
game_pid=
cleanup() {
    local status=$?
    if [ -n "$game_pid" ]; then
        kill "$game_pid" 2>/dev/null || true
        wait "$game_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

"$root/tests/fake_game/make-test-pki.sh" "$work/test-pki"
mkdir -p "$work/game-client-bodies"
# The tests write the documents; the server reads its body file at each request.
/usr/bin/python3 "$root/tests/fake_game/fake_game_server.py" --port 0 --control-port 0 \
    --cert "$work/test-pki/server.pem" --key "$work/test-pki/server.key" \
    --body "$work/game-client-bodies/live.json" >"$work/fake-game.out" &
game_pid=$!
for _ in $(seq 200); do
    grep -q '^listening' "$work/fake-game.out" && break
    kill -0 "$game_pid" 2>/dev/null || { echo "run-windows-unit-tests: the fake game server ended" >&2; exit 1; }
    sleep 0.1
done
read -r _ port _ control <"$work/fake-game.out"

# Run from the Linux folder, so that Wine's current drive is Z: and Linux paths name files.
cd "$work"
VELMORRA_FAKE_GAME="$port $control" VELMORRA_FAKE_GAME_DIR=$work \
    "$root/tests/wine/run-exe.sh" "$exe" "$@"
