#!/bin/sh
# Browser end-to-end tests: Debian's Chromium driven by playwright-core against the testbed helper.
# Needs /usr/bin/chromium (apt-get install chromium) and a built velmorra-daze-testbed
# (VELMORRA_TESTBED, default build/release/velmorra-daze-testbed). Extra arguments go to
# `node --test`, e.g. --test-name-pattern=report.
set -eu
cd "$(dirname "$0")"
# playwright-core ships no browser; this keeps any other package from fetching one.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error

set -- node --test --test-concurrency=1 "$@" ./*.test.mjs
# The helper's port is fixed. In a network namespace of their own the tests cannot meet a helper
# that is already running on this computer, nor disturb it; without one they share the machine's.
if command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
