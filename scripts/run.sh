#!/usr/bin/env bash
# Builds the helper for this machine and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target velmorra-daze
exec build/release/velmorra-daze "$@"
