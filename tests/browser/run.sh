#!/bin/sh
# Browser end-to-end tests against the testbed helper, once in Debian's Chromium (playwright-core)
# and once in Debian's Firefox ESR (puppeteer-core over WebDriver BiDi).
# Needs /usr/bin/chromium and /usr/bin/firefox-esr (apt-get install chromium firefox-esr) and a
# built velmorra-daze-testbed (VELMORRA_TESTBED, default build/release/velmorra-daze-testbed).
# VELMORRA_BROWSERS picks the browsers (default "chromium firefox"). Extra arguments go to
# `node --test`, e.g. --test-name-pattern=report.
set -eu
cd "$(dirname "$0")"

if [ -z "${VELMORRA_BROWSER_NETNS:-}" ]; then
  # Neither package ships a browser; these keep any package from fetching one.
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1
  npm ci --no-audit --no-fund --loglevel=error
  # The helper's port is fixed, and Firefox reaches the stand-in site on 127.0.0.1:443. In a
  # network namespace of their own the tests cannot meet a helper that is already running on
  # this computer, nor disturb it; without one they share the machine's.
  if command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
    export VELMORRA_BROWSER_NETNS=1
    exec unshare -rn sh -c 'ip link set lo up && exec sh "$0" "$@"' "$PWD/run.sh" "$@"
  fi
fi

for browser in ${VELMORRA_BROWSERS:-chromium firefox}; do
  case $browser in
    chromium) version=$(/usr/bin/chromium --version 2>/dev/null || echo "chromium missing") ;;
    firefox) version=$(/usr/bin/firefox-esr --version 2>/dev/null || echo "firefox-esr missing") ;;
    *) echo "unknown browser: $browser" >&2; exit 2 ;;
  esac
  printf '\n--- Browser suite in %s\n' "$version"
  began=$(date +%s)
  VELMORRA_BROWSER=$browser node --test --test-concurrency=1 "$@" ./*.test.mjs
  printf -- '--- %s: %s s\n' "$browser" "$(($(date +%s) - began))"
done
