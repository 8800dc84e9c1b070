#!/usr/bin/env bash
# Moves packaging/windows/sources.lock forward: each source package to the newest version
# that really downloads here (its files checked against apt's signed index, then kept in
# build/windows/deps/downloads), each toolchain package to the version installed here.
# Prints old -> new for every entry; commit the new lock after review.
#   packaging/windows/update-sources.sh
#
# A version that the package lists name but the archive does not serve (a security update
# on a mirror without the security pool) is named and left out. A release's lock is
# therefore made where Debian's security sources are reachable (see RELEASING.md).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exec /usr/bin/python3 "$root/packaging/windows/sources.py" update
