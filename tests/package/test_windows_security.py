"""No release lags a security fix without a reviewed reason. A release build refuses a
lock whose pinned version one of Debian's security suites has a newer version of, and
names that version, unless the lock holds a reviewed exception for exactly that
version; and every exception's claims are checked against the exe's link map and code
(packaging/windows/unaffected.py), so that the lock can say "not affected" only where
the exe bears it out. The security suites here are a small local archive of the test's
own, served to apt from a folder."""
import email.utils
import hashlib
import os
import re
import shutil
import subprocess

import pytest

from windows_support import EXE, REPO, require

BUILD = REPO / "packaging/windows/build.sh"
LOCK = REPO / "packaging/windows/sources.lock"
DOWNLOADS = REPO / "build/windows/deps/downloads"
LINK_MAP = REPO / "build/windows/cmake/velmorra-daze.exe.map"
UNAFFECTED = REPO / "packaging/windows/unaffected.py"


def source_entries(text):
    """The lock's source entries alone, without their exceptions: the toolchain's
    packages would be looked up in the machine's own lists, which the test does not own."""
    kept, keep, in_exception = [], True, False
    for line in text.splitlines(keepends=True):
        words = line.split()
        if words[:1] in (["source"], ["toolchain"]):
            keep, in_exception = words[0] == "source", False
        elif words[:1] == ["behind"]:
            in_exception = True
        if keep and not in_exception:
            kept.append(line)
    return "".join(kept)


def locked_version(text, package):
    return re.search(rf"^source {package} (\S+)$", text, re.M).group(1)


def with_exception(text, package, version, vulnerabilities):
    """The lock text with a reviewed exception for `version` under `package`'s entry."""
    lines = [f"  behind {version} reviewed 2026-12-31\n"]
    for line in vulnerabilities:
        lines += [f"    vulnerability {line}\n", "      fix what the newer version changes\n",
                  "      why why the exe is not affected\n"]
    entry = re.search(rf"^source {package} .*\n(?:  (?!behind).*\n)*", text, re.M)
    return text[:entry.end()] + "".join(lines) + text[entry.end():]


def archive(folder, suites):
    """A local archive: {suite: {package: version}} as Sources indexes with signed-off
    Release files (apt is told to trust the folder), and apt's own folder listing it."""
    root = folder / "archive"
    for suite, packages in suites.items():
        index = root / f"dists/{suite}/main/source/Sources"
        index.parent.mkdir(parents=True)
        index.write_text("".join(f"Package: {name}\nVersion: {version}\nDirectory: pool/main/{name[0]}/{name}\n\n"
                                 for name, version in packages.items()))
        data = index.read_bytes()
        (root / f"dists/{suite}/Release").write_text(
            f"Suite: {suite}\nCodename: {suite}\nComponents: main\nArchitectures: source\n"
            f"Date: {email.utils.formatdate(usegmt=True)}\nSHA256:\n"
            f" {hashlib.sha256(data).hexdigest()} {len(data)} main/source/Sources\n")
    apt = folder / "apt"
    (apt / "sources.list.d").mkdir(parents=True)
    (apt / "sources.list.d/debian-src.sources").write_text(
        f"Types: deb-src\nURIs: file:{root}\nSuites: {' '.join(suites)}\nComponents: main\nTrusted: yes\n")
    return apt


@pytest.fixture
def release_inputs(tmp_path):
    """Links to the cached downloads, so that nothing is downloaded, and the lock's source
    entries."""
    downloads = tmp_path / "downloads"
    for package in ("openssl", "zlib", "googletest"):
        if not (DOWNLOADS / package).is_dir():
            pytest.fail(f"{DOWNLOADS / package} is missing: run packaging/windows/build.sh --tests")
        shutil.copytree(DOWNLOADS / package, downloads / package, symlinks=True,
                        copy_function=lambda source, target: os.symlink(os.path.realpath(source), target))
    return downloads, source_entries(LOCK.read_text())


def check_release(tmp_path, downloads, lock_text, suites):
    lock = tmp_path / "sources.lock"
    lock.write_text(lock_text)
    env = {**os.environ, "VELMORRA_WINDOWS_DOWNLOADS": str(downloads), "VELMORRA_WINDOWS_LOCK": str(lock),
           "VELMORRA_WINDOWS_APT": str(archive(tmp_path, suites))}
    env.pop("VELMORRA_SIGN_PKCS12", None)
    return subprocess.run([str(BUILD), "--check-sources", "--release"], env=env, capture_output=True, text=True,
                          timeout=300)


def test_a_release_refuses_a_version_behind_a_security_update(release_inputs, tmp_path):
    downloads, lock = release_inputs
    zlib, openssl = locked_version(lock, "zlib"), locked_version(lock, "openssl")
    # Both lag, one with an exception for an older update than the newest.
    lock = with_exception(lock, "zlib", f"{zlib}+sec1", ["TEST-1 code_not_present gzwrite.o"])
    suites = {"bookworm": {"openssl": openssl, "zlib": zlib},
              "bookworm-security": {"openssl": f"{openssl}+sec1", "zlib": f"{zlib}+sec2"}}
    result = check_release(tmp_path, downloads, lock, suites)
    assert result.returncode != 0
    assert f"zlib {zlib} lags bookworm-security's {zlib}+sec2 (the lock's exception is for {zlib}+sec1)" \
        in result.stderr, result.stderr[-2000:]
    assert f"openssl {openssl} lags bookworm-security's {openssl}+sec1" in result.stderr


@pytest.mark.parametrize("security, covered", [
    pytest.param({}, False, id="nothing newer"),
    pytest.param({"zlib": "older"}, False, id="an older security version"),
    pytest.param({"zlib": "+sec1"}, True, id="lagging, with its exception"),
])
def test_a_release_goes_on_when_nothing_newer_is_out_or_the_exception_covers_it(release_inputs, tmp_path,
                                                                               security, covered):
    downloads, lock = release_inputs
    zlib = locked_version(lock, "zlib")
    lock = with_exception(lock, "zlib", f"{zlib}+sec1", ["TEST-1 code_not_present gzwrite.o"])
    versions = {name: "1:0.1-1" if change == "older" else f"{locked_version(lock, name)}{change}"
                for name, change in security.items()}
    result = check_release(tmp_path, downloads, lock, {"bookworm": {"zlib": zlib}, "bookworm-security": versions})
    assert result.returncode == 0, result.stderr[-2000:]
    assert (f"zlib {zlib} lags bookworm-security's {zlib}+sec1: the lock's exception of 2026-12-31 covers it "
            f"(TEST-1)" in result.stderr) == covered, result.stderr[-2000:]


def unaffected(tmp_path, vulnerabilities):
    lock_text = source_entries(LOCK.read_text())
    zlib = locked_version(lock_text, "zlib")
    lock = tmp_path / "sources.lock"
    lock.write_text(with_exception(lock_text, "zlib", f"{zlib}+sec1", vulnerabilities))
    return subprocess.run(["/usr/bin/python3", str(UNAFFECTED), str(LINK_MAP), str(EXE)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "VELMORRA_WINDOWS_LOCK": str(lock)})


# The exe reads gzip replies with zlib's inflate(), which calls crc32(); crc32.o brings
# crc32_combine64 along, which nothing calls; gzwrite.o is not linked at all.
@pytest.mark.parametrize("claim, holds, said", [
    ("code_not_present gzwrite.o gz_write", True, r"gzwrite\.o, gz_write not in the exe \(zlib's objects in it: "
                                                  r".*crc32\.o.*inflate\.o"),
    ("code_not_reachable crc32_combine64 gz_write", True,
     r"referred to only by one another: crc32_combine64 \(crc32\.o\); not in the exe: gz_write"),
    ("code_not_present crc32.o", False, r"code_not_present, but crc32\.o is linked"),
    ("code_not_present crc32_combine64", False, r"code_not_present, but crc32_combine64 is in the exe \(crc32\.o\)"),
    ("code_not_reachable crc32_z", False, r"code_not_reachable, but crc32 \(crc32\.o\) reaches crc32_z"),
    ("code_not_reachable inflate", False, r"code_not_reachable, but velmorra::game::\S+.* reaches inflate"),
    ("code_not_reachable crc32.o", False, r"code_not_reachable names functions, not objects \(crc32\.o\)"),
])
def test_an_exception_holds_only_where_the_exe_bears_it_out(tmp_path, claim, holds, said):
    require(EXE, LINK_MAP)
    result = unaffected(tmp_path, [f"TEST-1 {claim}"])
    assert (result.returncode == 0) == holds, result.stdout + result.stderr
    assert re.search(said, result.stdout + result.stderr), result.stdout + result.stderr
