#!/usr/bin/env bash
# Prints one fact of the release that the build takes from CMakeLists.txt:
#   scripts/project-info.sh version   the version of the top-level project() line
#   scripts/project-info.sh website   the default of the website's main origin
set -euo pipefail
lists=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/CMakeLists.txt
case "${1:-}" in
    version) value=$(sed -nE 's/^project\(velmorra-daze VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )].*/\1/p' "$lists") ;;
    website) value=$(sed -nE 's/^set\(VELMORRA_MAIN_ORIGIN "([^"]+)" CACHE .*/\1/p' "$lists") ;;
    *) echo "usage: $0 version|website" >&2; exit 64 ;;
esac
[ -n "$value" ] || { echo "project-info: no $1 found in $lists" >&2; exit 1; }
echo "$value"
