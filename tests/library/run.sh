#!/bin/sh
# The website library's fast suite: node:test against a stand-in window, so no browser and no
# helper. Needs Node.js 20 and nothing installed. Extra arguments go to `node --test`.
set -eu
cd "$(dirname "$0")"
node --test "$@" ./*.test.mjs
