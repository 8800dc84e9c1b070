"""Authenticode signing with a throwaway code-signing certificate made for this run:
the signature verifies against the throwaway root (with and without an RFC 3161
timestamp from a local timestamp server), carries the program's name and website,
the signed exe still runs under Wine, and removing the signature gives back the
unsigned exe byte for byte. The zip and SHA256SUMS are packed from the signed exe. The
password reaches osslsigncode alone, through a descriptor."""
import hashlib
import http.server
import os
import shutil
import subprocess
import threading
import zipfile

import pytest

from windows_support import EXE, REPO, RUNNER, e2e, require, start_serving

SIGN = REPO / "packaging/windows/sign.sh"
BUILD = REPO / "packaging/windows/build.sh"
PASSWORD = "throwaway pass phrase"
# DER of the OIDs the signature must or must not hold.
SHA256 = bytes.fromhex("0609608648016503040201")
SHA1 = bytes.fromhex("06052b0e03021a")
TST_INFO = bytes.fromhex("060b2a864886f70d0109100104")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_root(folder, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)


def make_leaf(folder, name, root, usage):
    (folder / f"{name}.ext").write_text(
        f"basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage={usage}\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", cwd=folder)
    openssl("x509", "-req", "-sha256", "-days", "30", "-in", f"{name}.csr", "-CA", f"{root}.pem",
            "-CAkey", f"{root}.key", "-CAcreateserial", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=folder)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A root, a code-signing certificate in a PKCS#12 file with a password, a
    timestamping certificate, and a second root that signed nothing."""
    folder = tmp_path_factory.mktemp("signing-pki")
    make_root(folder, "root")
    make_root(folder, "stranger")
    make_leaf(folder, "signer", "root", "codeSigning")
    make_leaf(folder, "tsa", "root", "critical,timeStamping")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "root.pem",
            "-passout", f"pass:{PASSWORD}", "-out", "signer.p12", cwd=folder)
    (folder / "tsa.cnf").write_text(
        "[tsa]\ndefault_tsa = throwaway\n[throwaway]\nserial = tsa.serial\nsigner_digest = sha256\n"
        "default_policy = 1.3.6.1.4.1.55555.1\ndigests = sha256, sha384, sha512\naccuracy = secs:1\n"
        "ess_cert_id_alg = sha256\n")
    (folder / "tsa.serial").write_text("01\n")
    return folder


@pytest.fixture(scope="module")
def timestamp_server(pki):
    """An RFC 3161 server on a free local port that answers with `openssl ts -reply`."""
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with lock:
                (pki / "query.tsq").write_bytes(query)
                openssl("ts", "-reply", "-config", "tsa.cnf", "-queryfile", "query.tsq", "-inkey", "tsa.key",
                        "-signer", "tsa.pem", "-chain", "root.pem", "-out", "reply.tsr", cwd=pki)
                body = (pki / "reply.tsr").read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def sign(pki, folder, password=PASSWORD, timestamp_url=None):
    """Signs a copy of the exe in `folder` as the release manager would."""
    require(EXE)
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "velmorra-daze.exe"
    shutil.copyfile(EXE, exe)
    env = {**os.environ, "VELMORRA_SIGN_PKCS12": str(pki / "signer.p12"), "VELMORRA_SIGN_PASSWORD": password}
    env.pop("VELMORRA_SIGN_TIMESTAMP_URL", None)
    if timestamp_url:
        env["VELMORRA_SIGN_TIMESTAMP_URL"] = timestamp_url
    result = subprocess.run([str(SIGN), str(exe), str(folder)], env=env, capture_output=True, text=True)
    return exe, result


def verify(exe, root):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(root), "-TSA-CAfile", str(root), "-in", str(exe)],
                          capture_output=True, text=True)


def tagged(tag, content):
    assert len(content) < 128
    return bytes([tag, len(content)]) + content


def opus_info(name, url):
    """The DER of the signature's program description: the name, as an ASCII or a
    Unicode string, and the URL as its link."""
    link = tagged(0xA1, tagged(0x80, url.encode()))
    return [tagged(0x30, tagged(0xA0, tagged(0x81, name.encode())) + link),
            tagged(0x30, tagged(0xA0, tagged(0x80, name.encode("utf-16-be"))) + link)]


def signature(exe, tmp_path):
    der = tmp_path / "signature.der"
    subprocess.run(["osslsigncode", "extract-signature", "-in", str(exe), "-out", str(der)],
                   check=True, capture_output=True)
    return der.read_bytes()


@pytest.fixture(scope="module")
def signed(pki, timestamp_server, tmp_path_factory):
    """The exe signed without and with a timestamp."""
    made = {}
    for name, url in (("plain", None), ("timestamped", timestamp_server)):
        exe, result = sign(pki, tmp_path_factory.mktemp(name), timestamp_url=url)
        assert result.returncode == 0, result.stderr
        made[name] = exe
    return made


@pytest.mark.parametrize("kind", ["plain", "timestamped"])
def test_signature_verifies_and_names_the_program(signed, pki, kind, tmp_path):
    exe = signed[kind]
    result = verify(exe, pki / "root.pem")
    assert result.returncode == 0, result.stdout + result.stderr
    der = signature(exe, tmp_path)
    assert any(info in der for info in opus_info("Velmorra Daze", e2e.MAIN_ORIGIN)), "program name and website"
    assert SHA256 in der and SHA1 not in der, "SHA-256 throughout"
    assert (TST_INFO in der) == (kind == "timestamped")
    # Against a root that signed nothing the same file is refused.
    assert verify(exe, pki / "stranger.pem").returncode != 0


@pytest.mark.parametrize("kind", ["plain", "timestamped"])
def test_removing_the_signature_gives_back_the_unsigned_exe(signed, kind, tmp_path):
    unsigned = tmp_path / "unsigned.exe"
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed[kind]), "-out", str(unsigned)],
                   check=True, capture_output=True)
    assert unsigned.read_bytes() == EXE.read_bytes()


def test_zip_and_checksums_are_packed_from_the_signed_exe(signed):
    exe = signed["timestamped"]
    folder = exe.parent
    [zip_path] = folder.glob("velmorra-daze-*-windows-amd64.zip")
    with zipfile.ZipFile(zip_path) as archive:
        assert archive.read("velmorra-daze.exe") == exe.read_bytes()
        inner = archive.read("SHA256SUMS").decode()
    signed_sum = hashlib.sha256(exe.read_bytes()).hexdigest()
    assert f"{signed_sum}  velmorra-daze.exe\n" in inner
    published = (folder / "SHA256SUMS").read_text().splitlines()
    assert published[0] == f"{hashlib.sha256(zip_path.read_bytes()).hexdigest()}  {zip_path.name}"
    assert published[-1] == f"{signed_sum}  velmorra-daze.exe"


def test_wrong_password_signs_nothing_and_leaves_the_exe(pki, tmp_path):
    exe, result = sign(pki, tmp_path / "out", password="not the pass phrase")
    assert result.returncode != 0
    assert "could not sign" in result.stderr
    assert PASSWORD not in result.stderr + result.stdout
    assert exe.read_bytes() == EXE.read_bytes()
    assert list(exe.parent.glob("*.zip")) == [] and not (exe.parent / "SHA256SUMS").exists()


def test_signed_exe_runs_under_wine(signed, tmp_path):
    exe = signed["timestamped"]
    diagnose = [subprocess.run([str(RUNNER), str(path), "--diagnose"], capture_output=True, timeout=120, check=True)
                for path in (exe, EXE)]
    assert diagnose[0].stdout == diagnose[1].stdout and b'"gameStatus": "not-checked"' in diagnose[0].stdout
    helper = start_serving(exe, tmp_path)
    try:
        reply = e2e.get("/")
    finally:
        helper.stop()
    assert (reply.status, reply.text) == (404, f"Start the connection from {e2e.MAIN_ORIGIN}.\n")


# Stands in for a program the build starts: notes its command line, its environment and,
# for osslsigncode, what it reads as the password, then runs the real program; it makes
# osslsigncode's signing fail, so that the shared build folder keeps its unsigned exe.
RECORDER = r"""#!/bin/bash
name=$(basename "$0")
record=RECORDS/$name.$$
{ printf 'argv'; printf ' %s' "$@"; printf '\n'; } >"$record"
tr '\0' '\n' </proc/$$/environ >>"$record"
if [ "$name" = osslsigncode ] && [ "$1" = sign ]; then
    while [ $# -gt 0 ]; do
        if [ "$1" = -readpass ]; then printf '%s\n' "$2" >>"$record"; cat "$2" >"RECORDS/password.$$"; fi
        shift
    done
    exit 1
fi
exec "/usr/bin/$name" "$@"
"""
STANDS_IN = ["cmake", "x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-strip", "x86_64-w64-mingw32-objdump",
             "dpkg-query", "osslsigncode"]


def test_password_reaches_osslsigncode_alone_through_a_descriptor(pki, tmp_path):
    """A signing build (with the exe up to date, so nothing is compiled) hands the password
    to osslsigncode through a descriptor, and to no program on a command line or in its
    environment: not to CMake (whose environment its build steps and compilers inherit),
    not to the compiler, not to osslsigncode itself."""
    require(EXE)
    records = tmp_path / "records"
    bindir = tmp_path / "bin"
    records.mkdir()
    bindir.mkdir()
    for name in STANDS_IN:
        (bindir / name).write_text(RECORDER.replace("RECORDS", str(records)))
        (bindir / name).chmod(0o755)
    secret = "narrow secret 41"
    env = {**os.environ, "PATH": f"{bindir}:{os.environ['PATH']}", "VELMORRA_SIGN_PKCS12": str(pki / "signer.p12"),
           "VELMORRA_SIGN_PASSWORD": secret}
    result = subprocess.run([str(BUILD)], env=env, capture_output=True, text=True, timeout=900)
    assert result.returncode != 0 and "osslsigncode could not sign" in result.stderr, result.stderr[-2000:]
    seen = {path.name.split(".")[0] for path in records.glob("*.*") if not path.name.startswith("password.")}
    assert seen == set(STANDS_IN), "every stand-in ran"
    for record in records.glob("*.*"):
        if record.name.startswith("password."):
            continue
        text = record.read_text()
        assert secret not in text and "VELMORRA_SIGN_PASSWORD" not in text, record.name
    [signing] = [r for r in records.glob("osslsigncode.*") if r.read_text().startswith("argv sign ")]
    descriptor = signing.read_text().splitlines()[-1]
    assert descriptor.startswith("/dev/fd/"), descriptor
    [password] = records.glob("password.*")
    assert password.read_text() == secret
    assert verify(EXE, pki / "root.pem").returncode != 0, "the build folder's exe stays unsigned"
