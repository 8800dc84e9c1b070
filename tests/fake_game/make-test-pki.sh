#!/usr/bin/env bash
# Makes the certificates the game client tests run against, fresh for each build
# folder, so that no private key is ever committed:
#   ca.pem            root shaped like the game maker's: X.509 v1, self-signed, RSA 2048, SHA-1
#   server.pem        for IP 127.0.0.1, signed by ca.pem with SHA-256
#   expired.pem       the same name and root, validity ended in 2021
#   localhost.pem     the right root, but for the DNS name localhost only
#   other-ca.pem, other.pem   a second root and a 127.0.0.1 certificate from it
# Every certificate uses server.key. Does nothing when OUTDIR is already complete;
# several test processes may call it at once.
set -euo pipefail

out=${1:?usage: make-test-pki.sh OUTDIR}
[ -f "$out/done" ] && exit 0

mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$out.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

quiet() {
    local log
    log=$("$@" 2>&1) || { printf 'make-test-pki: %s failed:\n%s\n' "$*" "$log" >&2; exit 1; }
}

root() {  # name subject
    quiet openssl genrsa -out "$1.key" 2048
    quiet openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
    # No extensions: x509 then writes a version 1 certificate, as the real root is.
    quiet openssl x509 -req -in "$1.csr" -signkey "$1.key" -sha1 -days 7300 -out "$1.pem"
}

quiet openssl genrsa -out server.key 2048
root ca "/C=US/O=Velmorra Test/CN=Velmorra Test Game Root"
root other-ca "/C=US/O=Velmorra Test/CN=Velmorra Test Other Root"

# `openssl ca` is the one command here that takes explicit start and end dates.
mkdir -p db
: > db/index.txt
cat > ca.cnf <<'EOF'
[ca]
default_ca = test
[test]
dir = db
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[ip]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[dns]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
EOF

leaf() {  # name issuer extensions startdate enddate
    openssl rand -hex 8 > db/serial
    quiet openssl req -new -key server.key -subj "/CN=$1" -out "$1.csr"
    quiet openssl ca -batch -notext -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -extensions "$3" \
        -startdate "$4" -enddate "$5" -in "$1.csr" -out "$1.pem"
}

leaf server ca ip 20240101000000Z 20440101000000Z
leaf expired ca ip 20200101000000Z 20210101000000Z
leaf localhost ca dns 20240101000000Z 20440101000000Z
leaf other other-ca ip 20240101000000Z 20440101000000Z

rm -rf db ./*.csr ca.cnf
touch done
cd - >/dev/null
# Whoever renames first wins; a loser finds the folder complete and drops its copy.
if ! mv -T "$work" "$out" 2>/dev/null; then
    [ -f "$out/done" ] || { echo "make-test-pki: $out exists but is incomplete" >&2; exit 1; }
fi
