"""The Windows build's pinned inputs (packaging/windows/sources.lock): a cached source
file that differs from the lock, a lock that disagrees with the package's own .dsc, or a
version that cannot be downloaded stops the build before it builds anything, and no other
version is taken instead; a release build also refuses another toolchain, a test build
warns. Each case runs on a copy of the downloads (the real cache stays as it is) with
its own copy of the lock."""
import hashlib
import os
import re
import shutil
import subprocess

import pytest

from windows_support import REPO

BUILD = REPO / "packaging/windows/build.sh"
LOCK = REPO / "packaging/windows/sources.lock"
DOWNLOADS = REPO / "build/windows/deps/downloads"


def lock_entries(text):
    """{package: (version, {file: sha256})} of a lock's text."""
    entries, current = {}, None
    for line in text.splitlines():
        words = line.split()
        if words[:1] in (["source"], ["toolchain"]):
            current = words[1]
            entries[current] = (words[2], {})
        elif words[:1] == ["sha256"]:
            entries[current][1][words[2]] = words[1]
    return entries


@pytest.fixture
def inputs(tmp_path):
    """A downloads folder of links to the real cache, and a copy of the lock."""
    entries = lock_entries(LOCK.read_text())
    downloads = tmp_path / "downloads"
    for package in ("openssl", "zlib", "googletest"):
        (downloads / package).mkdir(parents=True)
        for name in entries[package][1]:
            if not (DOWNLOADS / package / name).is_file():
                pytest.fail(f"{DOWNLOADS / package / name} is missing: run packaging/windows/build.sh --tests")
            (downloads / package / name).symlink_to(DOWNLOADS / package / name)
    lock = tmp_path / "sources.lock"
    shutil.copyfile(LOCK, lock)
    return downloads, lock


def changed_copy(path, at=1000):
    """Replaces a link by a copy of its file with one byte flipped; returns the new SHA-256."""
    data = bytearray(path.read_bytes())
    data[at] ^= 0x01
    path.unlink()
    path.write_bytes(bytes(data))
    return hashlib.sha256(data).hexdigest()


def build(downloads, lock, *options):
    env = {**os.environ, "VELMORRA_WINDOWS_DOWNLOADS": str(downloads), "VELMORRA_WINDOWS_LOCK": str(lock)}
    env.pop("VELMORRA_SIGN_PKCS12", None)
    return subprocess.run([str(BUILD), *options], env=env, capture_output=True, text=True, timeout=300)


def locked_file(lock, package, pattern):
    """(name, sha256) of the locked file of `package` whose name matches `pattern`."""
    files = lock_entries(lock.read_text())[package][1]
    return next((name, digest) for name, digest in files.items() if re.search(pattern, name))


def tarball_changed(downloads, lock):
    name, digest = locked_file(lock, "openssl", r"\.orig\.tar\.[a-z0-9]+$")
    changed_copy(downloads / "openssl" / name)
    return rf"{re.escape(name)} has SHA-256 [0-9a-f]{{64}}, the lock says {digest}"


def lock_and_dsc_disagree(downloads, lock):
    # Someone changed a tarball and wrote its new sum into the lock: the .dsc still names
    # the old one.
    name, old = locked_file(lock, "zlib", r"\.debian\.tar\.[a-z0-9]+$")
    dsc, _ = locked_file(lock, "zlib", r"\.dsc$")
    new = changed_copy(downloads / "zlib" / name, at=100)
    lock.write_text(lock.read_text().replace(old, new))
    return rf"{re.escape(dsc)} and the lock .* disagree about {re.escape(name)}"


def dsc_replaced(downloads, lock):
    dsc, _ = locked_file(lock, "googletest", r"\.dsc$")
    (downloads / "googletest" / dsc).unlink()
    (downloads / "googletest" / dsc).write_text("Source: googletest\n")
    return rf"{re.escape(dsc)} has SHA-256"


@pytest.mark.parametrize("change, options", [
    pytest.param(tarball_changed, [], id="tarball changed"),
    pytest.param(lock_and_dsc_disagree, [], id="lock and dsc disagree"),
    # GoogleTest is an input of the test build only.
    pytest.param(dsc_replaced, ["--tests"], id="dsc replaced"),
])
def test_a_source_that_differs_from_the_lock_stops_the_build(inputs, change, options):
    downloads, lock = inputs
    expected = change(downloads, lock)
    result = build(downloads, lock, *options)
    assert result.returncode != 0
    assert re.search(expected, result.stderr), result.stderr[-2000:]
    assert "== building" not in result.stderr, "it refused before building anything"


def test_a_version_that_cannot_be_downloaded_is_not_replaced_by_another(inputs):
    """The lock names a zlib that the archive does not serve; the cached one is not used."""
    downloads, lock = inputs
    version = lock_entries(lock.read_text())["zlib"][0]
    upstream, debian = version.split(":")[-1].rsplit("-", 1)
    # A lock moved to a version whose files the cache does not have.
    lock.write_text(lock.read_text().replace(f"source zlib {version}", "source zlib 1:0.1-1")
                    .replace(f"zlib_{upstream}-{debian}.", "zlib_0.1-1.").replace(f"zlib_{upstream}.", "zlib_0.1."))
    result = build(downloads, lock, "--check-sources")
    assert result.returncode != 0
    assert "zlib 1:0.1-1 (pinned in" in result.stderr
    assert "cannot be downloaded here" in result.stderr and "no other version is used" in result.stderr
    assert sorted(p.name for p in (downloads / "zlib").iterdir()) == sorted(
        lock_entries(LOCK.read_text())["zlib"][1]), "the cached version is left as it was"


def test_another_toolchain_stops_a_release_and_warns_a_test_build(inputs):
    downloads, lock = inputs
    package = "g++-mingw-w64-x86-64-posix"
    locked = lock_entries(lock.read_text())[package][0]
    lock.write_text(lock.read_text().replace(f"toolchain {package} {locked}", f"toolchain {package} 1.0-1"))
    here = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                          check=True).stdout
    release = build(downloads, lock, "--check-sources", "--release")
    assert release.returncode != 0
    assert f"{package} is {here} here, the lock names 1.0-1" in release.stderr
    test = build(downloads, lock, "--check-sources")
    assert test.returncode == 0, test.stderr
    assert "warning: g++-mingw-w64-x86-64-posix" in test.stderr and "a test build goes on" in test.stderr


def test_the_cache_as_downloaded_passes(inputs):
    downloads, lock = inputs
    result = build(downloads, lock, "--check-sources")
    assert result.returncode == 0, result.stderr
    assert "match packaging/windows/sources.lock" in result.stderr
