"""The bill of materials of the Windows download: valid CycloneDX 1.5 by the CycloneDX
library's own schema validator (tests/package/sbom, installed there by the test command
with `npm ci`), the exe its root component with the exe's SHA-256, the OpenSSL it names
the one whose version the exe carries, the file sums it gives those of the downloaded
files, the fixes that the lock's reviewed exceptions let a package lag as vulnerabilities
the exe is not affected by (and only where the exe bears that out), and the same bytes
again for the same inputs."""
import copy
import hashlib
import json
import os
import re
import subprocess
import urllib.parse
import zipfile

import pytest

from windows_support import EXE, REPO, require

VALIDATOR = REPO / "tests/package/sbom"
DOWNLOADS = REPO / "build/windows/deps/downloads"


def pack(exe, out, epoch=None, lock=None):
    env = dict(os.environ)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    if lock is not None:
        env["VELMORRA_WINDOWS_LOCK"] = str(lock)
    result = subprocess.run([str(REPO / "packaging/windows/package.sh"), str(exe), str(out)], env=env,
                            capture_output=True, text=True, check=True)
    zip_path = out / result.stdout.strip()
    [bill] = out.glob("*.cdx.json")
    return zip_path, bill


@pytest.fixture(scope="module")
def bill(tmp_path_factory):
    require(EXE)
    zip_path, path = pack(EXE, tmp_path_factory.mktemp("dist"))
    with zipfile.ZipFile(zip_path) as archive:
        assert archive.read(path.name) == path.read_bytes(), "the same bill inside the zip and beside it"
    return path


def validate(*paths):
    if not (VALIDATOR / "node_modules/@cyclonedx/cyclonedx-library").is_dir():
        pytest.fail(f"the validator is not installed: npm ci --prefix {VALIDATOR}")
    return subprocess.run(["node", str(VALIDATOR / "validate.mjs"), *map(str, paths)], capture_output=True,
                          text=True, timeout=120)


def test_bill_is_valid_cyclonedx_and_a_broken_one_is_not(bill, tmp_path):
    document = json.loads(bill.read_text())
    broken = copy.deepcopy(document)
    broken["components"][0]["licenses"][0] = {"license": {"id": "Not-A-Licence"}}
    (tmp_path / "broken.cdx.json").write_text(json.dumps(broken))
    result = validate(bill, tmp_path / "broken.cdx.json")
    assert result.returncode == 1
    assert f"{bill}: valid CycloneDX 1.5\n" in result.stdout, result.stdout + result.stderr
    assert "broken.cdx.json: not valid CycloneDX 1.5" in result.stderr
    assert (document["bomFormat"], document["specVersion"]) == ("CycloneDX", "1.5")


def test_bill_names_the_exe_and_the_openssl_inside_it(bill):
    document = json.loads(bill.read_text())
    root = document["metadata"]["component"]
    assert root["hashes"] == [{"alg": "SHA-256", "content": hashlib.sha256(EXE.read_bytes()).hexdigest()}]
    [named] = re.findall(rb"\0OpenSSL (\d+\.\d+\.\d+[a-z]?) +\d{1,2} [A-Z][a-z]{2} \d{4}\0", EXE.read_bytes())
    [openssl] = [c for c in document["components"] if c["purl"].startswith("pkg:deb/debian/openssl@")]
    # The Debian version without its epoch and revision is OpenSSL's own.
    assert openssl["version"].split(":")[-1].rsplit("-", 1)[0] == named.decode()
    assert openssl["purl"] == f"pkg:deb/debian/openssl@{openssl['version']}?arch=source"
    assert openssl["licenses"] == [{"license": {"id": "Apache-2.0"}}]
    assert {d["ref"]: d.get("dependsOn") for d in document["dependencies"]}[root["bom-ref"]] == [
        c["bom-ref"] for c in document["components"]]


def test_bill_gives_the_sums_of_the_downloaded_source_files(bill):
    components = json.loads(bill.read_text())["components"]
    checked = 0
    for component in components:
        if not component["purl"].endswith("?arch=source"):
            continue
        for reference in component["externalReferences"]:
            name = urllib.parse.unquote(reference["url"].rsplit("/", 1)[1])
            data = (DOWNLOADS / component["name"] / name).read_bytes()
            assert reference["hashes"] == [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}]
            checked += 1
    assert checked >= 5, "OpenSSL's and zlib's .dsc and tarballs"


def test_bill_takes_its_time_and_serial_number_from_its_inputs(tmp_path):
    """Packing again gives the same bill (the zip that holds it is compared byte for byte by
    the package suite); its time is SOURCE_DATE_EPOCH's, its serial number its content's."""
    _, first = pack(EXE, tmp_path / "a", epoch=1700000000)
    document = json.loads(first.read_text())
    assert document["metadata"]["timestamp"] == "2023-11-14T22:13:20Z"
    # Another exe is another bill, with another serial number.
    other = tmp_path / "other.exe"
    other.write_bytes(EXE.read_bytes() + b"\0")
    _, changed = pack(other, tmp_path / "c", epoch=1700000000)
    assert json.loads(changed.read_text())["serialNumber"] != document["serialNumber"]
    assert re.fullmatch(r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        document["serialNumber"])


def lock_with_exception(path, claim):
    """The lock, its own exceptions taken out, with one for zlib: `claim` is a
    justification and what it names."""
    text = re.sub(r"^  behind .*\n(?:    .*\n)*", "", (REPO / "packaging/windows/sources.lock").read_text(), flags=re.M)
    zlib = re.search(r"^source zlib (\S+)$", text, re.M)
    entry_end = re.compile(r"^(?!  )", re.M).search(text, zlib.end() + 1).start()
    path.write_text(text[:entry_end] + f"  behind {zlib.group(1)}+sec1 reviewed 2026-12-31\n"
                    f"    vulnerability TEST-1 {claim}\n      fix it empties a buffer\n"
                    f"      why its object is not linked\n" + text[entry_end:])
    return path


def test_bill_records_the_locks_exceptions_as_not_affected(tmp_path):
    require(EXE)
    lock = lock_with_exception(tmp_path / "sources.lock", "code_not_present gzwrite.o")
    _, path = pack(EXE, tmp_path / "dist", lock=lock)
    document = json.loads(path.read_text())
    [zlib] = [c for c in document["components"] if c["name"] == "zlib"]
    [vulnerability] = document["vulnerabilities"]
    assert vulnerability["id"] == "TEST-1"
    assert vulnerability["affects"] == [{"ref": zlib["bom-ref"]}]
    assert vulnerability["description"] == f"Fixed in zlib {zlib['version']}+sec1: it empties a buffer."
    analysis = vulnerability["analysis"]
    assert (analysis["state"], analysis["justification"]) == ("not_affected", "code_not_present")
    assert analysis["detail"].startswith("its object is not linked. Checked against the exe's link map: gzwrite.o "
                                         "not in the exe (zlib's objects in it: ")
    result = validate(path)
    assert result.returncode == 0, result.stdout + result.stderr
    # A claim that the exe does not bear out makes no bill at all.
    wrong = lock_with_exception(tmp_path / "wrong.lock", "code_not_present crc32.o")
    with pytest.raises(subprocess.CalledProcessError) as refused:
        pack(EXE, tmp_path / "wrong", lock=wrong)
    assert "code_not_present, but crc32.o is linked" in refused.value.stderr
    assert not list((tmp_path / "wrong").glob("*.cdx.json"))
