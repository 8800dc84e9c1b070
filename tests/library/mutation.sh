#!/bin/sh
# StrykerJS over clients/web/velmorra-daze.js with the fast suite: each mutant must be killed, or
# marked equivalent in the source with its reason, and the score must reach 95%. The report lands
# in build/stryker/ (index.html, mutation.json). `npm ci` needs the npm registry.
set -eu
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
cd ../..
exec node tests/library/node_modules/@stryker-mutator/core/bin/stryker.js run tests/library/stryker.config.json
