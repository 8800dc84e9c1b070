#!/usr/bin/env bash
# Packs the player's zip for Windows beside the executable:
#   packaging/windows/package.sh [EXE [OUT_DIR]]
# (defaults build/windows/velmorra-daze.exe and build/windows) writes
# OUT_DIR/velmorra-daze-<version>-windows-amd64.zip holding the exe, the diagnostic
# script, README.txt, THIRD-PARTY-NOTICES.txt, the bill of materials
# velmorra-daze-<version>-windows-amd64.cdx.json and SHA256SUMS, and prints its path.
# Beside the zip it writes the bill of materials again and OUT_DIR/SHA256SUMS, which
# holds the checksums of the zip, of the bill and of the exe in the zip.
#
# The notices and the bill come from the link map of EXE's build (VELMORRA_WINDOWS_MAP,
# default build/windows/cmake/velmorra-daze.exe.map), the source packages checked against
# packaging/windows/sources.lock and the installed toolchain (packaging/windows/third-party.py).
#
# The zip is reproducible: the same inputs give the same bytes. Entry times come from
# SOURCE_DATE_EPOCH, else from the checkout's last commit, else 1980-01-01.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exe=${1:-$root/build/windows/velmorra-daze.exe}
out=${2:-$root/build/windows}
link_map=${VELMORRA_WINDOWS_MAP:-$root/build/windows/cmake/velmorra-daze.exe.map}
sources=$root/packaging/windows

fail() {
    echo "package-windows: $*" >&2
    exit 1
}

[ -f "$exe" ] || fail "$exe is missing (build it with packaging/windows/build.sh)"
[ -f "$link_map" ] || fail "$link_map is missing (packaging/windows/build.sh writes it)"

# The version is defined once, in the top-level project() line; the website's main
# origin is the default of its cache variable (the banner quoted in README.txt shows both).
version=$("$root/scripts/project-info.sh" version)
website=$("$root/scripts/project-info.sh" website)

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)}

mkdir -p "$out"
zip=$out/velmorra-daze-$version-windows-amd64.zip
work=$(mktemp -d "${TMPDIR:-/tmp}/velmorra-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
SOURCE_DATE_EPOCH=$epoch /usr/bin/python3 "$root/packaging/windows/third-party.py" "$link_map" "$exe" "$version" "$work"
/usr/bin/python3 - "$exe" "$sources" "$zip" "$version" "$website" "$epoch" "$work" <<'PYTHON'
import hashlib
import os
import sys
import time
import zipfile

exe, sources, target, version, website, epoch, made = sys.argv[1:]
bill = f"velmorra-daze-{version}-windows-amd64.cdx.json"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_text(name, data):
    # Notepad and cmd both want CR LF; a checkout that turned them into LF is refused
    # rather than shipped.
    if data.count(b"\n") != data.count(b"\r\n") or data.count(b"\r") != data.count(b"\r\n"):
        sys.exit(f"package-windows: {name} must have CR LF line endings throughout")
    if not data.endswith(b"\r\n"):
        sys.exit(f"package-windows: {name} must end with CR LF")
    return data


readme = windows_text("README.txt", read(os.path.join(sources, "README.txt")))
readme = readme.replace(b"@VERSION@", version.encode()).replace(b"@WEBSITE@", website.encode())
files = [
    ("velmorra-daze.exe", read(exe)),
    ("Diagnose-Velmorra-Windows.cmd", windows_text("Diagnose-Velmorra-Windows.cmd",
                                                   read(os.path.join(sources, "Diagnose-Velmorra-Windows.cmd")))),
    ("README.txt", readme),
    ("THIRD-PARTY-NOTICES.txt", read(os.path.join(made, "THIRD-PARTY-NOTICES.txt"))),
    (bill, read(os.path.join(made, bill))),
]
sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files)
files.append(("SHA256SUMS", sums.encode()))

# A zip stores local wall-clock fields without a zone; UTC keeps them the same everywhere.
stamp = max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))
partial = target + ".partial"
with zipfile.ZipFile(partial, "w") as archive:
    for name, data in files:
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 0  # MS-DOS: no Unix owner or mode bits
        entry.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows itself writes
        entry.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(entry, data, compresslevel=9)
os.replace(partial, target)

# What is published: the zip, the bill beside it, and this list to check them and the exe
# in the zip with `sha256sum -c`.
published = [(os.path.basename(target), read(target)), files[4], files[0]]
bill_path = os.path.join(os.path.dirname(target), bill)
with open(bill_path + ".partial", "wb") as f:
    f.write(files[4][1])
os.replace(bill_path + ".partial", bill_path)
sums_path = os.path.join(os.path.dirname(target), "SHA256SUMS")
with open(sums_path + ".partial", "w", newline="\n") as f:
    f.write("".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in published))
os.replace(sums_path + ".partial", sums_path)
PYTHON
echo "$zip"
