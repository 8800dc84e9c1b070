#!/usr/bin/env bash
# Replays a match for developing the website without the game: the test build of the helper
# on 127.0.0.1:43829, reading a stand-in game service that replays a match over TLS with the
# test certificate authority. For developers only; nothing of it is shipped to players.
#
#   scripts/replay-match.sh [--speed N] [--seed N] [--origin URL] [--example]
#
#   --speed N     the match runs N times faster than a real one (default 30: about a minute)
#   --seed N      chooses the purchases; the same seed gives the same match (default 1)
#   --origin URL  one more origin the helper pairs, such as http://localhost:5173
#   --example     also serves examples/website/ at http://localhost:8080 and pairs that origin
#
# Builds what is missing first (the release testbed, the test certificates); VELMORRA_TESTBED
# names another testbed to run. Ctrl+C stops everything; so does the end of any one part.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() { sed -n '6,12s/^# \{0,1\}//p' "$0"; }
fail() { printf 'replay-match: %s\n' "$*" >&2; exit 2; }

speed=30 seed=1 origin="" example=0
while [ $# -gt 0 ]; do
    case $1 in
        --speed) [ $# -ge 2 ] || fail "--speed needs a number"; speed=$2; shift 2 ;;
        --seed) [ $# -ge 2 ] || fail "--seed needs a number"; seed=$2; shift 2 ;;
        --origin) [ $# -ge 2 ] || fail "--origin needs an origin such as http://localhost:5173"; origin=$2; shift 2 ;;
        --example) example=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; fail "unknown option: $1" ;;
    esac
done
[[ $speed =~ ^[0-9]+(\.[0-9]+)?$ ]] && [[ ! $speed =~ ^0+(\.0+)?$ ]] || fail "--speed must be a positive number, not '$speed'"
[[ $seed =~ ^[0-9]+$ ]] || fail "--seed must be a whole number, not '$seed'"
example_origin=http://localhost:8080
if [ $example = 1 ]; then
    [ -z "$origin" ] || [ "$origin" = $example_origin ] ||
        fail "--example pairs $example_origin; the helper pairs one development origin, so leave out --origin"
    origin=$example_origin
fi

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
answers 43829 && fail "something already listens on 127.0.0.1:43829: stop the running helper first"
[ $example = 0 ] || ! answers 8080 || fail "something already listens on 127.0.0.1:8080, where the example site goes"
# The system's own, as the test suites use: it starts faster than a version manager's.
python=$(command -v /usr/bin/python3 python3 | head -n 1) || true
[ -n "$python" ] || fail "python3 is missing: apt-get install python3"
command -v openssl >/dev/null || fail "openssl is missing: apt-get install openssl"

# --- Build what is missing ---
testbed=${VELMORRA_TESTBED:-}
if [ -z "$testbed" ]; then
    testbed=$root/build/release/velmorra-daze-testbed
    build_testbed() {
        command -v cmake >/dev/null && command -v ninja >/dev/null && cmake --preset release >/dev/null &&
            cmake --build --preset release --target velmorra-daze-testbed
    }
    if [ ! -x "$testbed" ]; then
        echo "Building the test build of the helper (once)..."
        # With the tools already there (any Debian or Ubuntu with Boost 1.81 or later), no
        # packages are needed; otherwise Debian 12's.
        build_testbed || { scripts/install-deps.sh build && build_testbed; } ||
            fail "cannot build the helper: it needs CMake, Ninja, g++ and the development files of Boost 1.81 or later, OpenSSL 3 and zlib"
    fi
fi
[ -x "$testbed" ] || fail "$testbed is missing"
work=$root/build/replay
mkdir -p "$work/bin"
tests/fake_game/make-test-pki.sh "$work/pki"
# The helper opens the website when it starts; here that would only be a distraction.
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
rm -f "$work/game-port"

# --- Start the parts, each in a process group of its own ---
# Each part ends with this script however it goes: stopped by the traps below, or on its own
# when the script itself is killed (parent-death signal, where setpriv offers it).
orphan_guard=()
if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then orphan_guard=(setpriv --pdeathsig TERM --); fi
names=() pids=()
start() {  # name command...
    local name=$1
    shift
    setsid "${orphan_guard[@]}" "$@" &
    names+=("$name")
    pids+=($!)
}

# True while a process of the group runs; one that has ended but is not yet collected does
# not count.
group_runs() {
    ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

pid_of() {
    local i
    for i in "${!names[@]}"; do [ "${names[$i]}" != "$1" ] || echo "${pids[$i]}"; done
}

stop_all() {
    trap - INT TERM HUP EXIT
    local pid left
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    for _ in $(seq 30); do
        left=0
        for pid in "${pids[@]}"; do group_runs "$pid" && left=1; done
        [ $left = 0 ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP
trap 'stop_all' EXIT

# The part that ended, with what it said; then everything stops.
ended() {
    local i status=0
    for i in "${!pids[@]}"; do
        kill -0 "${pids[$i]}" 2>/dev/null && continue
        wait "${pids[$i]}" || status=$?
        printf '\nreplay-match: the %s ended (exit status %d); stopping the rest.\n' "${names[$i]}" "$status" >&2
        case ${names[$i]} in
            helper) sed 's/^/  helper: /' "$work/helper.log" >&2 ;;
            "example site") tail -n 5 "$work/example-site.log" | sed 's/^/  example site: /' >&2 ;;
        esac
        return 0
    done
    return 1
}

if [ $example = 1 ]; then
    start "example site" "$python" -m http.server 8080 --bind 127.0.0.1 --directory examples/website \
        </dev/null >"$work/example-site.log" 2>&1
fi
start "replayed game" "$python" tests/fake_game/replay_match.py --cert "$work/pki/server.pem" \
    --key "$work/pki/server.key" --port-file "$work/game-port" --speed "$speed" --seed "$seed"
until [ -s "$work/game-port" ]; do
    ! ended || exit 1
    sleep 0.05
done
game_port=$(cat "$work/game-port")

helper_env=(PATH="$work/bin:$PATH" VELMORRA_TESTBED_GAME_CA="$work/pki/ca.pem" VELMORRA_TESTBED_GAME_PORT="$game_port")
[ -z "$origin" ] || helper_env+=(VELMORRA_TESTBED_DEV_ORIGIN="$origin")
start helper env "${helper_env[@]}" "$testbed" </dev/null >"$work/helper.log" 2>&1
until answers 43829 && { [ $example = 0 ] || answers 8080; }; do
    ! ended || exit 1
    sleep 0.05
done

cat <<EOF

Replaying a match for website development (a test build; nothing here is shipped to players)
  helper        http://127.0.0.1:43829    pid $(pid_of helper)  $testbed (log: $work/helper.log)
  replayed game https://127.0.0.1:$game_port   pid $(pid_of "replayed game")  seed $seed, speed $speed
EOF
[ $example = 0 ] || printf '  example site  %s/    pid %s  examples/website (log: %s)\n' $example_origin "$(pid_of "example site")" "$work/example-site.log"
if [ -n "$origin" ]; then
    printf '  pairs also    %s\n' "$origin"
else
    echo "  pairs only the website's built-in origins: add --origin URL for a site of your own, or --example"
fi
echo "Each round: no game, the match, its end, as the [replay] lines say. Ctrl+C stops everything."
echo

# Polled rather than `wait -n`, which can miss a part that ended just before it was called.
until ended; do sleep 0.2; done
exit 1
