#!/bin/sh
# Browser end-to-end tests: Debian's Chromium driven by playwright-core against the testbed helper.
# Needs /usr/bin/chromium (apt-get install chromium) and a built velmorra-daze-testbed
# (VELMORRA_TESTBED, default build/release/velmorra-daze-testbed).
set -eu
cd "$(dirname "$0")"
# playwright-core ships no browser; this keeps any other package from fetching one.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=1 ./*.test.mjs
