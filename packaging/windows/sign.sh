#!/usr/bin/env bash
# Signs the Windows exe with Authenticode, then packs the zip and SHA256SUMS from the
# signed exe:
#   packaging/windows/sign.sh [EXE [OUT_DIR]]   (defaults as packaging/windows/package.sh)
#
# Environment:
#   VELMORRA_SIGN_PKCS12          the PKCS#12 file with the code-signing certificate, its
#                                 chain and its key
#   VELMORRA_SIGN_PASSWORD_FD     a descriptor to read that file's password from, or
#   VELMORRA_SIGN_PASSWORD        the password itself; with neither, it is asked for on
#                                 the terminal
#   VELMORRA_SIGN_TIMESTAMP_URL   optional: an RFC 3161 timestamp server, so that the
#                                 signature stays valid after the certificate expires
# The password goes to osslsigncode through a pipe alone: it leaves this script's
# environment before any program starts, so no child sees it, and is on no command line.
#
# The signature names the program and the website, and uses SHA-256. Signing only adds
# to the file: removing the signature gives back the unsigned exe byte for byte, which
# this script checks before it replaces EXE, so that anyone can hold a signed release
# against their own build (see RELEASING.md). An exe that is already signed is signed
# afresh.
set -euo pipefail

fail() {
    echo "sign-windows: $*" >&2
    exit 1
}

password=
if [ -n "${VELMORRA_SIGN_PASSWORD_FD:-}" ]; then
    [[ $VELMORRA_SIGN_PASSWORD_FD =~ ^[0-9]+$ ]] || fail "VELMORRA_SIGN_PASSWORD_FD is not a descriptor number"
    IFS= read -r -d '' password <&"$VELMORRA_SIGN_PASSWORD_FD" || true
    exec {VELMORRA_SIGN_PASSWORD_FD}<&-
    password=${password%$'\n'}
elif [ -n "${VELMORRA_SIGN_PASSWORD+set}" ]; then
    password=$VELMORRA_SIGN_PASSWORD
elif [ -n "${VELMORRA_SIGN_PKCS12:-}" ] && [ -t 0 ]; then
    IFS= read -rs -p "Password of $VELMORRA_SIGN_PKCS12: " password
    echo >&2
fi
unset VELMORRA_SIGN_PASSWORD VELMORRA_SIGN_PASSWORD_FD

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exe=${1:-$root/build/windows/velmorra-daze.exe}
out=${2:-$root/build/windows}

[ -f "$exe" ] || fail "$exe is missing (build it with packaging/windows/build.sh)"
[ -n "${VELMORRA_SIGN_PKCS12:-}" ] || fail "VELMORRA_SIGN_PKCS12 names no PKCS#12 file"
[ -f "$VELMORRA_SIGN_PKCS12" ] || fail "$VELMORRA_SIGN_PKCS12 is missing"
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (apt-get install osslsigncode)"

# The security entry of the PE header's data directories is zero until a signature is added.
signed() {
    local headers
    headers=$(x86_64-w64-mingw32-objdump -p "$1")
    ! grep -Eq '^Entry 4 0+ 0+ Security Directory$' <<<"$headers"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorra-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT

unsigned=$work/unsigned.exe
if signed "$exe"; then
    osslsigncode remove-signature -in "$exe" -out "$unsigned" >/dev/null || fail "cannot remove the old signature"
else
    cp "$exe" "$unsigned"
fi

options=(-pkcs12 "$VELMORRA_SIGN_PKCS12" -h sha256 -n "Velmorra Daze" -i "$("$root/scripts/project-info.sh" website)")
[ -n "${VELMORRA_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$VELMORRA_SIGN_TIMESTAMP_URL")
if ! osslsigncode sign "${options[@]}" -readpass <(printf '%s' "$password") \
    -in "$unsigned" -out "$work/signed.exe" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "osslsigncode could not sign $exe"
fi

osslsigncode remove-signature -in "$work/signed.exe" -out "$work/check.exe" >/dev/null
cmp -s "$work/check.exe" "$unsigned" || fail "removing the signature does not give back the unsigned exe"

chmod --reference="$exe" "$work/signed.exe"
mv "$work/signed.exe" "$exe.partial"
mv "$exe.partial" "$exe"
echo "sign-windows: signed $exe (unsigned SHA-256 $(sha256sum <"$unsigned" | cut -d' ' -f1))" >&2
"$root/packaging/windows/package.sh" "$exe" "$out"
