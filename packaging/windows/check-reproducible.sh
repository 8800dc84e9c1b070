#!/usr/bin/env bash
# Shows that the Windows release is reproducible: builds it a second time from a copy
# of this checkout in a fresh folder elsewhere (another path, of another length), with
# another time zone, locale and umask, and compares the SHA-256 of the published files:
# velmorra-daze.exe, velmorra-daze-<version>-windows-amd64.zip, the bill of materials
# velmorra-daze-<version>-windows-amd64.cdx.json and SHA256SUMS.
#   packaging/windows/check-reproducible.sh [--release]
# (--release: both builds refuse a toolchain other than the lock's, as a release does).
#
# The clock is not varied: both builds take every time from the same SOURCE_DATE_EPOCH
# (the last commit's), and OpenSSL's build date from its Debian changelog.
#
# The two builds share only the downloaded source packages, never a build output, so
# OpenSSL, zlib and the helper are all built again. A signed exe in this checkout is
# compared without its signature (removing it gives back the unsigned bytes).
# On a mismatch it names the first differing file and, in it, the first differing
# section or zip entry, writes diffoscope's report to
# build/windows/reproducibility/diffoscope.txt and exits with status 1.
#
# Environment: VELMORRA_REPRO_DIR (default: a new folder under $TMPDIR or /tmp) holds the
# second build; it is removed afterwards unless VELMORRA_REPRO_KEEP=1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$root/build/windows
report_dir=$out/reproducibility
version=$("$root/scripts/project-info.sh" version)
zip_name=velmorra-daze-$version-windows-amd64.zip
names=(velmorra-daze.exe "$zip_name" "velmorra-daze-$version-windows-amd64.cdx.json" SHA256SUMS)
build_options=()
case "${1:-}" in
    --release) build_options=(--release) ;;
    "") ;;
    *) echo "usage: $0 [--release]" >&2; exit 64 ;;
esac

step() { printf '== %s\n' "$*" >&2; }

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

step "this checkout's build"
"$root/packaging/windows/build.sh" "${build_options[@]}"

base=${VELMORRA_REPRO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/velmorra-repro.XXXXXX")}
if [ "${VELMORRA_REPRO_KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$base"' EXIT
fi
first=$base/first
second=$base/elsewhere/a-longer-folder-name/velmorra-daze
rm -rf "$first" "$second"
mkdir -p "$first" "$second"

# The release files of this checkout; a signed exe without its signature, and the zip,
# the bill and SHA256SUMS packed again from that.
exe=$out/velmorra-daze.exe
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
if grep -Eq '^Entry 4 0+ 0+ Security Directory$' <<<"$headers"; then
    for name in "${names[@]}"; do cp "$out/$name" "$first/$name"; done
else
    step "this checkout's exe is signed: comparing it without its signature"
    osslsigncode remove-signature -in "$exe" -out "$first/velmorra-daze.exe" >/dev/null
    "$root/packaging/windows/package.sh" "$first/velmorra-daze.exe" "$first" >/dev/null
fi

# The sources as this checkout has them (committed or not, ignored files left out).
step "copying the sources to $second"
(
    cd "$root"
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
        tar --null -T - -cf -
) | tar -xf - -C "$second"
mkdir -p "$second/build/windows/deps/downloads"
for package in "$out"/deps/downloads/*/; do
    ln -s "$package" "$second/build/windows/deps/downloads/$(basename "$package")"
done

step "building again elsewhere (another zone, locale and umask)"
(
    umask 077
    env -u VELMORRA_SIGN_PKCS12 -u VELMORRA_SIGN_PASSWORD -u VELMORRA_SIGN_TIMESTAMP_URL \
        TZ=Pacific/Kiritimati LANG=C.UTF-8 LC_ALL=C.UTF-8 \
        "$second/packaging/windows/build.sh" "${build_options[@]}"
)
mkdir -p "$second/release"
for name in "${names[@]}"; do cp "$second/build/windows/$name" "$second/release/$name"; done

differing=()
for name in "${names[@]}"; do
    here=$(sha256sum <"$first/$name" | cut -d' ' -f1)
    there=$(sha256sum <"$second/release/$name" | cut -d' ' -f1)
    printf '%s  %s (this checkout)\n%s  %s (%s)\n' "$here" "$name" "$there" "$name" "$second" >&2
    [ "$here" = "$there" ] || differing+=("$name")
done
if [ ${#differing[@]} -eq 0 ]; then
    step "reproducible: the same bytes from both folders"
    exit 0
fi

# The first differing file, and where in it: a PE section, a zip entry or a line.
/usr/bin/python3 - "$first" "$second/release" "${differing[0]}" <<'PYTHON' >&2
import os
import subprocess
import sys
import zipfile

first, second, name = sys.argv[1:]
a, b = (open(os.path.join(folder, name), "rb").read() for folder in (first, second))
at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
print(f"not reproducible: {name} differs first at byte {at} ({len(a)} and {len(b)} bytes)")
if name.endswith(".exe"):
    where = "the PE headers"
    table = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", os.path.join(first, name)],
                           capture_output=True, text=True, check=True).stdout
    for line in table.splitlines():
        words = line.split()
        if len(words) >= 7 and words[0].isdigit():
            size, offset = int(words[2], 16), int(words[5], 16)
            if offset <= at < offset + size:
                where = f"section {words[1]}"
    print(f"  in {where}")
elif name.endswith(".zip"):
    with zipfile.ZipFile(os.path.join(first, name)) as x, zipfile.ZipFile(os.path.join(second, name)) as y:
        for one, other in zip(x.infolist(), y.infolist()):
            if (one.filename, one.CRC, one.date_time, one.external_attr) != \
                    (other.filename, other.CRC, other.date_time, other.external_attr):
                print(f"  first differing entry: {one.filename}")
                break
else:
    left, right = (data.decode(errors="replace").splitlines() for data in (a, b))
    for one, other in zip(left, right):
        if one != other:
            print(f"  first differing line:\n    {one}\n    {other}")
            break
PYTHON

mkdir -p "$report_dir"
if command -v diffoscope >/dev/null; then
    step "diffoscope's report: $report_dir/diffoscope.txt"
    timeout 600 diffoscope --text "$report_dir/diffoscope.txt" --max-report-size 2000000 \
        "$first/${differing[0]}" "$second/release/${differing[0]}" >/dev/null 2>&1 || true
    head -n 60 "$report_dir/diffoscope.txt" >&2 || true
else
    echo "check-reproducible: install diffoscope (apt-get install --no-install-recommends diffoscope) for a full report" >&2
fi
exit 1
