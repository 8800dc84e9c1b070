#!/usr/bin/python3
"""The Windows build's pinned inputs, listed in packaging/windows/sources.lock.

    packaging/windows/sources.py fetch PACKAGE
        downloads the source package the lock names (or reuses the one downloaded
        before), checks every file of it and prints the path of its .dsc
    packaging/windows/sources.py verify [PACKAGE...]
        checks what is downloaded, downloads nothing
    packaging/windows/sources.py toolchain [--strict]
        compares the installed toolchain with the lock: a warning, or with --strict a
        refusal, when a version differs
    packaging/windows/sources.py security [--strict]
        compares the lock with Debian's security suites: a warning, or with --strict
        (after refreshing the source lists) a refusal, for a pinned version that a
        security suite has a newer version of, unless the lock holds a reviewed
        exception for exactly that version (packaging/windows/unaffected.py checks
        it against the link map)
    packaging/windows/sources.py update
        rewrites the lock from the newest versions that can be downloaded here
        (packaging/windows/update-sources.sh)

Every file of a source package must have the SHA-256 that the lock names, and the
.dsc's own checksum list must name exactly the lock's other files with the same
sums: the lock is checked against the .dsc and the .dsc against the lock. Nothing
falls back to another version.

Environment: VELMORRA_WINDOWS_LOCK (default packaging/windows/sources.lock),
VELMORRA_WINDOWS_DOWNLOADS (default build/windows/deps/downloads, one folder per
source package), VELMORRA_WINDOWS_APT (default build/windows/deps/apt: apt's lists
and cache for source packages, kept apart from the machine's).
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LOCK = Path(os.environ.get("VELMORRA_WINDOWS_LOCK") or ROOT / "packaging/windows/sources.lock")
DOWNLOADS = Path(os.environ.get("VELMORRA_WINDOWS_DOWNLOADS") or ROOT / "build/windows/deps/downloads")
APT = Path(os.environ.get("VELMORRA_WINDOWS_APT") or ROOT / "build/windows/deps/apt")

HEADER = """\
# The Windows build's inputs, pinned. Every build checks each file of the source
# packages below against these SHA-256 sums, freshly downloaded or cached, and stops on
# a difference; a release build (packaging/windows/build.sh --release) also refuses a
# toolchain whose versions differ, and a version that one of Debian's security suites
# has a newer version of. Rewritten by packaging/windows/update-sources.sh: review the
# change like code.
#
# source|toolchain PACKAGE VERSION
#   from URL-OF-ITS-FOLDER
#   sha256 SUM FILE
#   behind NEWER-SECURITY-VERSION reviewed DATE
#     vulnerability ID code_not_present|code_not_reachable OBJECT.o|FUNCTION...
#       fix WHAT THE NEWER VERSION CHANGES
#       why WHY THE EXE IS NOT AFFECTED
# A "behind" block is a reviewed exception: a release may pin this version although that
# one newer version is out. Every build checks its claims against the exe's link map and
# code (packaging/windows/unaffected.py), and the bill of materials records them.
"""
JUSTIFICATIONS = ("code_not_present", "code_not_reachable")


class Refused(Exception):
    """A check that failed; the message says what to do."""


@dataclass
class Vulnerability:
    """One fix of a newer version, and why the exe built from the locked one is not
    affected: the code is not in the exe, or nothing in it reaches the code."""
    id: str
    justification: str
    names: list  # the objects (NAME.o) or functions the fix changes
    fix: list = field(default_factory=list)  # lines of text
    why: list = field(default_factory=list)


@dataclass
class Behind:
    """A reviewed exception: the locked version stays although `version` is out."""
    version: str
    reviewed: str
    vulnerabilities: list = field(default_factory=list)


@dataclass
class Entry:
    kind: str  # "source": a Debian source package built here; "toolchain": an installed package
    name: str
    version: str
    url: str = ""
    files: dict = field(default_factory=dict)  # file name -> SHA-256, in the lock's order
    behind: Behind = None

    @property
    def dsc(self):
        return next(name for name in self.files if name.endswith(".dsc"))

    @property
    def arch(self):
        """"source", or the architecture of a binary package's file."""
        if self.kind == "source":
            return "source"
        return re.search(r"_([a-z0-9]+)\.deb$", next(iter(self.files))).group(1)

    def file_urls(self):
        return {name: f"{self.url}/{urllib.parse.quote(name)}" for name in self.files}


def read_lock(path=LOCK):
    if not path.is_file():
        raise Refused(f"{path} is missing")
    entries = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        where = f"{path}:{number}"
        if words[0] in ("source", "toolchain") and len(words) == 3:
            entries.append(Entry(*words))
        elif words[0] == "from" and len(words) == 2 and entries:
            entries[-1].url = words[1]
        elif words[0] == "sha256" and len(words) == 3 and entries and re.fullmatch(r"[0-9a-f]{64}", words[1]):
            entries[-1].files[words[2]] = words[1]
        elif (words[0] == "behind" and len(words) == 4 and words[2] == "reviewed" and entries
              and entries[-1].behind is None):
            entries[-1].behind = Behind(words[1], words[3])
        elif words[0] == "vulnerability" and len(words) >= 4 and entries and entries[-1].behind:
            if words[2] not in JUSTIFICATIONS:
                # Only these two can be checked against the exe.
                raise Refused(f"{where}: {words[1]}'s justification is {words[2]}; an exception takes "
                              f"{' or '.join(JUSTIFICATIONS)}")
            entries[-1].behind.vulnerabilities.append(Vulnerability(words[1], words[2], words[3:]))
        elif words[0] in ("fix", "why") and len(words) >= 2 and entries and entries[-1].behind \
                and entries[-1].behind.vulnerabilities:
            getattr(entries[-1].behind.vulnerabilities[-1], words[0]).append(line.split(None, 1)[1].rstrip())
        else:
            raise Refused(f"{where}: cannot read {line.strip()!r}")
    for entry in entries:
        if not entry.url or not entry.files:
            raise Refused(f"{path}: {entry.name} has no folder or no files")
        if entry.kind == "source" and sum(name.endswith(".dsc") for name in entry.files) != 1:
            raise Refused(f"{path}: {entry.name} must list exactly one .dsc")
        if entry.behind:
            behind = entry.behind
            if not behind.vulnerabilities:
                raise Refused(f"{path}: {entry.name}'s exception for {behind.version} names no vulnerability")
            for vulnerability in behind.vulnerabilities:
                if not vulnerability.fix or not vulnerability.why:
                    raise Refused(f"{path}: {entry.name}'s {vulnerability.id} needs a fix and a why")
            if not newer(behind.version, entry.version):
                raise Refused(f"{path}: {entry.name}'s exception is for {behind.version}, which is not newer "
                              f"than the locked {entry.version}: remove it")
    return entries


def write_lock(entries, path=LOCK):
    lines = [HEADER]
    for kind in ("source", "toolchain"):
        for entry in (e for e in entries if e.kind == kind):
            lines.append(f"{entry.kind} {entry.name} {entry.version}\n  from {entry.url}\n")
            lines.extend(f"  sha256 {digest} {name}\n" for name, digest in entry.files.items())
            if entry.behind:
                lines.append(f"  behind {entry.behind.version} reviewed {entry.behind.reviewed}\n")
                for v in entry.behind.vulnerabilities:
                    lines.append(f"    vulnerability {v.id} {v.justification} {' '.join(v.names)}\n")
                    lines.extend(f"      fix {text}\n" for text in v.fix)
                    lines.extend(f"      why {text}\n" for text in v.why)
    partial = path.with_name(path.name + ".partial")
    partial.write_text("".join(lines))
    partial.replace(path)


def entry_named(entries, name, kind="source"):
    for entry in entries:
        if entry.kind == kind and entry.name == name:
            return entry
    raise Refused(f"{LOCK} names no {kind} package {name}")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def dsc_fields(text):
    """The fields of a .dsc (its signature armour left out); continuation lines joined by
    line feeds."""
    fields, key = {}, None
    lines = text.splitlines()
    if lines and lines[0].startswith("-----BEGIN PGP SIGNED MESSAGE"):
        lines = lines[lines.index("") + 1:]
    for line in lines:
        if line.startswith("-----BEGIN PGP SIGNATURE"):
            break
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def check_source(entry, folder):
    """Refuses unless `folder` holds every file of `entry` with the locked sums, and the
    .dsc agrees with the lock."""
    lock_hint = f"(pinned in {LOCK.relative_to(ROOT) if LOCK.is_relative_to(ROOT) else LOCK})"
    for name, expected in entry.files.items():
        path = folder / name
        if not path.is_file():
            raise Refused(f"{entry.name} {entry.version}: {path} is missing")
        actual = sha256(path)
        if actual != expected:
            raise Refused(f"{entry.name} {entry.version}: {path} has SHA-256 {actual}, "
                          f"the lock says {expected} {lock_hint}. The file was changed or replaced: "
                          f"remove {folder} to download it again, or review the lock")
    fields = dsc_fields((folder / entry.dsc).read_text(errors="replace"))
    if (fields.get("Source"), fields.get("Version")) != (entry.name, entry.version):
        raise Refused(f"{entry.dsc} is {fields.get('Source')} {fields.get('Version')}, "
                      f"the lock names {entry.name} {entry.version}")
    listed = {}
    for line in fields.get("Checksums-Sha256", "").split("\n"):
        words = line.split()
        if len(words) == 3:
            listed[words[2]] = words[0]
    locked = {name: digest for name, digest in entry.files.items() if name != entry.dsc}
    if listed != locked:
        differing = sorted(set(listed.items()) ^ set(locked.items()))
        raise Refused(f"{entry.dsc} and the lock {lock_hint} disagree about "
                      + ", ".join(f"{name} ({digest[:12]}…)" for name, digest in differing))


# --- apt, with its own lists and cache, for source packages only ---

def apt_options():
    options = ["-o", "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::Etc::SourceParts={APT}/sources.list.d",
               "-o", f"Dir::State::Lists={APT}/lists", "-o", f"Dir::Cache={APT}/cache"]
    # As root apt downloads as _apt, which may not reach a build folder under a private home.
    if os.getuid() == 0:
        options += ["-o", "APT::Sandbox::User=root"]
    return options


def prepare_apt():
    parts = APT / "sources.list.d"
    for folder in (parts, APT / "lists/partial", APT / "cache/archives/partial"):
        folder.mkdir(parents=True, exist_ok=True)
    if any(parts.glob("debian-src.*")):
        return
    # Same archives, suites, components and keys as the machine's binary packages.
    deb822 = Path("/etc/apt/sources.list.d/debian.sources")
    one_line = Path("/etc/apt/sources.list")
    if deb822.is_file():
        text, target = re.sub(r"(?m)^Types:.*$", "Types: deb-src", deb822.read_text()), "debian-src.sources"
    elif one_line.is_file():
        text = "".join(re.sub(r"^deb\s+", "deb-src ", line) + "\n"
                       for line in one_line.read_text().splitlines() if re.match(r"deb\s", line))
        target = "debian-src.list"
    else:
        raise Refused("no Debian apt source found to copy")
    (parts / "new").write_text(text)
    (parts / "new").replace(parts / target)


def apt(tool, *args, cwd=None, check=True):
    result = subprocess.run([tool, *apt_options(), *args], cwd=cwd, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise Refused(f"{tool} {' '.join(args)} failed:\n{result.stderr.strip()}")
    return result


def refresh_lists(check=True):
    return apt("apt-get", "-q", "update", check=check)


def lists_ready():
    return any((APT / "lists").glob("*_Sources*"))


def try_download(name, version, folder):
    """Downloads one exact source version into `folder`; whether it worked."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return apt("apt-get", "-q", "source", "--download-only", f"{name}={version}", cwd=folder,
               check=False).returncode == 0


def download(entry, folder):
    """Downloads exactly the locked version, refreshing apt's lists once if they cannot
    serve it; refuses rather than take another version."""
    prepare_apt()
    if not lists_ready():
        refresh_lists()
    if try_download(entry.name, entry.version, folder):
        return
    # Lists older than the archive name files that are gone, or lack a new version.
    refreshed = refresh_lists(check=False)
    if refreshed.returncode == 0 and try_download(entry.name, entry.version, folder):
        return
    shutil.rmtree(folder, ignore_errors=True)
    why = "" if refreshed.returncode == 0 else f" (apt-get update failed: {refreshed.stderr.strip()})"
    raise Refused(f"{entry.name} {entry.version} (pinned in {LOCK}) cannot be downloaded here{why}, and no "
                  f"other version is used. Build where Debian's archive serves it, put its files "
                  f"(from snapshot.debian.org) into {DOWNLOADS / entry.name}, or move the lock to a "
                  f"version that downloads with packaging/windows/update-sources.sh")


def fetch(entry):
    """The checked source package in the downloads folder, downloaded when a file is missing."""
    folder = DOWNLOADS / entry.name
    if all((folder / name).is_file() for name in entry.files):
        check_source(entry, folder)
        return folder / entry.dsc
    print(f"== apt-get source {entry.name}={entry.version}", file=sys.stderr)
    DOWNLOADS.mkdir(parents=True, exist_ok=True)
    fresh = DOWNLOADS / f".{entry.name}.partial"
    download(entry, fresh)
    check_source(entry, fresh)
    # Only the locked version's files stay: an older download goes.
    old = DOWNLOADS / f".{entry.name}.old"
    shutil.rmtree(old, ignore_errors=True)
    if folder.is_symlink() or folder.is_file():
        folder.unlink()
    elif folder.exists():
        folder.rename(old)
    fresh.rename(folder)
    shutil.rmtree(old, ignore_errors=True)
    return folder / entry.dsc


# --- the toolchain ---

def installed_version(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", name],
                            capture_output=True, text=True)
    status, _, version = result.stdout.partition(" ")
    return version if result.returncode == 0 and status == "installed" else None


def check_toolchain(entries, strict):
    differing = []
    for entry in (e for e in entries if e.kind == "toolchain"):
        here = installed_version(entry.name)
        if here != entry.version:
            differing.append(f"{entry.name} is {here or 'not installed'} here, the lock names {entry.version}")
    if not differing:
        return
    if strict:
        raise Refused("a release is built with the toolchain that the lock names:\n  " + "\n  ".join(differing)
                      + "\nInstall those versions, or move the lock with packaging/windows/update-sources.sh "
                        "in a reviewed commit")
    for line in differing:
        print(f"warning: {line}; a test build goes on", file=sys.stderr)


# --- security updates ---

def security_versions(entry):
    """[(suite, version)] of the entry's package in the security suites that apt lists:
    the source lists of this build for a source package, the machine's own package lists
    for a toolchain package (a release machine updates them first, see RELEASING.md)."""
    if entry.kind == "source":
        listing, index = apt("apt-cache", "madison", entry.name).stdout, "Sources"
    else:
        listing = subprocess.run(["apt-cache", "madison", entry.name], capture_output=True, text=True).stdout
        index = "Packages"
    found = []
    for line in listing.splitlines():
        parts = [part.strip() for part in line.split("|")]
        if len(parts) != 3 or parts[0] != entry.name or not parts[2].endswith(index):
            continue
        words = parts[2].split()
        suite = words[1].split("/")[0] if len(words) >= 3 else ""
        if suite.endswith("-security"):
            found.append((suite, parts[1]))
    return found


def newest_security(entry):
    """(suite, version) of the newest security version above the locked one, or None."""
    above = [(suite, version) for suite, version in security_versions(entry) if newer(version, entry.version)]
    if not above:
        return None
    newest = newest_first([version for _, version in above])[0]
    return next((suite, version) for suite, version in above if version == newest)


def check_security(entries, strict):
    prepare_apt()
    if strict:
        refreshed = refresh_lists(check=False)
        if refreshed.returncode != 0:
            raise Refused("a release compares the lock with Debian's security suites, and the source lists "
                          f"cannot be refreshed:\n{refreshed.stderr.strip()}")
    elif not lists_ready():
        print("note: no source lists yet, the lock was not compared with the security suites", file=sys.stderr)
        return
    lagging = []
    for entry in entries:
        lag = newest_security(entry)
        if lag is None:
            continue
        suite, version = lag
        behind = entry.behind
        if behind and behind.version == version:
            ids = ", ".join(v.id for v in behind.vulnerabilities)
            print(f"{entry.name} {entry.version} lags {suite}'s {version}: the lock's exception of "
                  f"{behind.reviewed} covers it ({ids}), checked against the link map after the link",
                  file=sys.stderr)
            continue
        problem = f"{entry.name} {entry.version} lags {suite}'s {version}"
        if behind:
            problem += f" (the lock's exception is for {behind.version})"
        lagging.append(problem)
    if lagging and strict:
        raise Refused("a release ships no pinned input behind a security update:\n  " + "\n  ".join(lagging)
                      + "\nMove the lock with packaging/windows/update-sources.sh; if that version cannot be had, "
                        "a reviewed exception for it in the lock lifts this (RELEASING.md)")
    for problem in lagging:
        print(f"warning: {problem}; a test build goes on", file=sys.stderr)


# --- moving the lock forward ---

def newer(version, than):
    return subprocess.run(["dpkg", "--compare-versions", version, "gt", than]).returncode == 0


def newest_first(versions):
    ordered = []
    for version in versions:
        i = len(ordered)
        while i and subprocess.run(["dpkg", "--compare-versions", ordered[i - 1], "lt", version]).returncode == 0:
            i -= 1
        ordered.insert(i, version)
    return ordered


def source_versions(name):
    result = apt("apt-cache", "madison", name)
    versions = []
    for line in result.stdout.splitlines():
        parts = [part.strip() for part in line.split("|")]
        if len(parts) == 3 and parts[0] == name and parts[2].endswith("Sources") and parts[1] not in versions:
            versions.append(parts[1])
    return newest_first(versions)


def printed_uris(output):
    """(url, file, sha256) of each line of `apt-get ... --print-uris`."""
    found = []
    for line in output.splitlines():
        match = re.match(r"'([^']+)' (\S+) \d+ SHA256:([0-9a-f]{64})$", line)
        if match:
            found.append(match.groups())
    return found


def folder_of(urls):
    folders = {url.rsplit("/", 1)[0] for url, _, _ in urls}
    if len(folders) != 1:
        raise Refused(f"files in more than one folder: {sorted(folders)}")
    return folders.pop()


def newest_source(entry):
    """The newest version of a source package that really downloads, as a new entry,
    its files moved into the downloads folder."""
    for version in source_versions(entry.name):
        staging = Path(tempfile.mkdtemp(prefix=f".{entry.name}.", dir=DOWNLOADS))
        try:
            # Asked in an empty folder: apt leaves out files that are already there.
            uris = printed_uris(apt("apt-get", "-q", "source", "--print-uris", f"{entry.name}={version}",
                                    cwd=staging).stdout)
            if not try_download(entry.name, version, staging):
                print(f"note: {entry.name} {version} is listed but cannot be downloaded here", file=sys.stderr)
                continue
            files = {name: sha256(staging / name) for _, name, _ in uris}
            if any(files[name] != digest for _, name, digest in uris):
                raise Refused(f"{entry.name} {version}: a download differs from apt's index")
            new = Entry("source", entry.name, version, folder_of(uris), files)
            check_source(new, staging)
            target = DOWNLOADS / entry.name
            shutil.rmtree(target, ignore_errors=True)
            staging.rename(target)
            return new
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    raise Refused(f"no version of {entry.name} can be downloaded here")


def installed_toolchain(entry):
    version = installed_version(entry.name)
    if version is None:
        raise Refused(f"{entry.name} is not installed (packaging/windows/build.sh installs it)")
    result = subprocess.run(["apt-get", "-q", "download", "--print-uris", f"{entry.name}={version}"],
                            capture_output=True, text=True)
    uris = printed_uris(result.stdout)
    if result.returncode != 0 or len(uris) != 1:
        raise Refused(f"apt knows no archive file for {entry.name} {version}: run apt-get update\n{result.stderr}")
    return Entry("toolchain", entry.name, version, folder_of(uris), {uris[0][1]: uris[0][2]})


def update():
    old = read_lock()
    prepare_apt()
    refresh_lists()
    DOWNLOADS.mkdir(parents=True, exist_ok=True)
    new = [newest_source(e) if e.kind == "source" else installed_toolchain(e) for e in old]
    notes = []
    for before, after in zip(old, new):
        # An exception was reviewed for one locked version and one newer one.
        if before.behind and before.version == after.version:
            after.behind = before.behind
        elif before.behind:
            notes.append(f"note: {after.name}'s exception for {before.behind.version} is dropped: it was "
                         f"reviewed for {before.version}")
    write_lock(new)
    for before, after in zip(old, new):
        change = "unchanged" if before.version == after.version else f"-> {after.version}"
        if before.version == after.version and before.files != after.files:
            change = "same version, other files: check why"
        print(f"{after.kind} {after.name}: {before.version} {change}")
    for entry in new:
        lag = newest_security(entry)
        if lag and not (entry.behind and entry.behind.version == lag[1]):
            notes.append(f"note: {entry.name} {entry.version} still lags {lag[0]}'s {lag[1]}: a release refuses "
                         f"it until the lock holds a reviewed exception for that version")
    for line in notes:
        print(line, file=sys.stderr)


def main(args):
    try:
        entries = read_lock()
        if args[:1] == ["fetch"] and len(args) == 2:
            print(fetch(entry_named(entries, args[1])))
        elif args[:1] == ["verify"]:
            names = args[1:] or [e.name for e in entries if e.kind == "source"]
            for name in names:
                check_source(entry_named(entries, name), DOWNLOADS / name)
        elif args[:1] == ["toolchain"] and args[1:] in ([], ["--strict"]):
            check_toolchain(entries, strict=args[1:] == ["--strict"])
        elif args[:1] == ["security"] and args[1:] in ([], ["--strict"]):
            check_security(entries, strict=args[1:] == ["--strict"])
        elif args == ["update"]:
            update()
        else:
            sys.exit(__doc__)
    except Refused as refusal:
        sys.exit(f"windows-sources: {refusal}")


if __name__ == "__main__":
    main(sys.argv[1:])
