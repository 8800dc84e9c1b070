#!/bin/sh
# The website library as a site project meets it: packed by npm into build/consumer/, installed
# from that tarball here, type-checked (strict) under the "bundler" and the "node16" module
# resolutions, and bundled by esbuild. First, velmorra-daze.js is checked against its own JSDoc
# and the .d.ts, so that the two cannot drift apart. `npm ci` needs the npm registry.
set -eu
cd "$(dirname "$0")"
here=$PWD
out=$here/../../build/consumer
rm -rf "$out"
mkdir -p "$out"

npm ci --no-audit --no-fund --loglevel=error
tsc=./node_modules/.bin/tsc
echo "--- $($tsc --version): velmorra-daze.js against its JSDoc and velmorra-daze.d.ts"
$tsc -p tsconfig.library.json --noEmit --allowJs --checkJs

# The tarball changes with every change to the library, so neither package.json nor the lock
# names it (npm ci would refuse its new checksum): it goes in after them, by path, unsaved.
tarball=$(cd ../../clients/web && npm pack --ignore-scripts --json --pack-destination "$out" |
  node -e 'let s = ""; process.stdin.on("data", (d) => { s += d; }).on("end", () => console.log(JSON.parse(s)[0].filename))')
npm install --no-save --offline --no-audit --no-fund --loglevel=error "$out/$tarball"
echo "--- $tarball installed"

for resolution in bundler node16; do
  echo "--- the site project, moduleResolution \"$resolution\""
  $tsc -p "tsconfig.$resolution.json"
done
node bundle.mjs "$out"
