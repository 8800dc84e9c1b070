#!/usr/bin/python3
"""What the Windows exe holds of other people's code, and what its download says about it.

    packaging/windows/third-party.py MAP EXE VERSION OUT_DIR

MAP is the link map of EXE's build (build/windows/cmake/velmorra-daze.exe.map). From it,
the lock (packaging/windows/sources.lock) and EXE, writes into OUT_DIR:
- THIRD-PARTY-NOTICES.txt: the licence and notice texts of every package whose code EXE
  holds, copied from the locked source packages (checked against the lock first) and
  from the installed toolchain's Debian copyright files;
- velmorra-daze-VERSION-windows-amd64.cdx.json: a CycloneDX 1.5 bill of materials, EXE as
  its root component with its SHA-256, one component per package with its version,
  licence, package URL and the SHA-256 of the files it came in, and one vulnerability
  entry, "not_affected" with its justification, for each fix that the lock's reviewed
  exceptions let a package lag. Those claims are checked against MAP and EXE first
  (packaging/windows/unaffected.py); one that does not hold stops it.
The same inputs give the same bytes: the only time in them, the bill's, is
SOURCE_DATE_EPOCH's (else 1980-01-01), and its serial number is made from its content.
"""
import hashlib
import importlib.util
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import urllib.parse
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent


def load(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), HERE / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


sizes = load("size-by-component")
sources = load("sources")
unaffected = load("unaffected")

HELPER = "helper code and resources"
# The Debian package each component of packaging/windows/size-by-component.py comes from. Boost is
# header-only: its code is compiled into the helper's own objects.
PACKAGE_OF = {
    "OpenSSL libcrypto": "openssl",
    "OpenSSL libssl": "openssl",
    "zlib": "zlib",
    "libstdc++": "g++-mingw-w64-x86-64-posix",
    "libgcc": "gcc-mingw-w64-x86-64-posix",
    "libssp": "gcc-mingw-w64-x86-64-posix",
    "winpthreads": "mingw-w64-x86-64-dev",
    "MinGW C runtime": "mingw-w64-x86-64-dev",
    "Windows import tables": "mingw-w64-x86-64-dev",
    HELPER: "libboost1.81-dev",
}
# What the linker makes itself holds no one's code.
LINKER_MADE = {"linker-made relocation tables"}

# For each package: its title in the notices, its licence (SPDX) and where its texts come
# from: ("upstream", FILE) and ("debian", FILE) in a locked source package's tarballs;
# ("copyright", None) for the whole of Debian's copyright file of an installed package, or
# ("copyright", [FIRST LINE, ...]) for those paragraphs of it alone.
PACKAGES = {
    "openssl": ("OpenSSL", "Apache-2.0",
                [("upstream", "LICENSE.txt"), ("debian", "debian/copyright")]),
    "zlib": ("zlib", "Zlib",
             [("upstream", "LICENSE"), ("debian", "debian/copyright")]),
    "libboost1.81-dev": ("Boost (header-only: Asio, Beast, JSON and the parts they use)", "BSL-1.0",
                         # Debian's file lists every Boost library over 2 MB; these are its
                         # general terms and the licence text itself.
                         [("copyright", ["Files: *", "License: BSL-1.0"])]),
    "g++-mingw-w64-x86-64-posix": ("libstdc++, GCC's C++ library",
                                   "GPL-3.0-or-later WITH GCC-exception-3.1", [("copyright", None)]),
    "gcc-mingw-w64-x86-64-posix": ("libgcc and libssp, GCC's support libraries",
                                   "GPL-3.0-or-later WITH GCC-exception-3.1", [("copyright", None)]),
    "mingw-w64-x86-64-dev": ("MinGW-w64 runtime and winpthreads",
                             "ZPL-2.1 AND MIT AND BSD-3-Clause", [("copyright", None)]),
}


class Refused(Exception):
    pass


def linked_packages(map_path):
    """{package: [components]} of every component that the exe keeps bytes of."""
    found = {}
    for component in sorted(sizes.sizes(map_path)):
        if component in LINKER_MADE:
            continue
        if component not in PACKAGE_OF:
            raise Refused(f"{map_path}: the exe holds {component!r}, which no package is known for")
        found.setdefault(PACKAGE_OF[component], []).append(component)
    return {name: found[name] for name in PACKAGES if name in found}


def installed(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True,
                            check=False)
    if result.returncode != 0 or not result.stdout:
        raise Refused(f"{name} is not installed")
    return result.stdout


def tar_member(path, wanted):
    """The text of `wanted` in a tarball: a path inside it, or a name at its top folder."""
    with tarfile.open(path, "r:*") as archive:
        for member in archive:
            parts = member.name.split("/")
            if member.isfile() and (member.name == wanted or (len(parts) == 2 and parts[1] == wanted)):
                return archive.extractfile(member).read().decode("utf-8")
    raise Refused(f"{path} holds no {wanted}")


def paragraphs(text, first_lines):
    """The paragraphs of a machine-readable copyright file that start with those lines,
    in the file's order."""
    chosen = [p for p in re.split(r"\n[ \t]*\n", text.strip("\n")) if p.split("\n", 1)[0] in first_lines]
    missing = set(first_lines) - {p.split("\n", 1)[0] for p in chosen}
    if missing:
        raise Refused(f"no paragraph starting {sorted(missing)}")
    return "\n\n".join(chosen) + "\n"


def in_the_exe(components):
    return ", ".join("the helper's own code, compiled with these headers" if c == HELPER else c for c in components)


class Package:
    """One package whose code the exe holds: its version and files as the lock has them,
    and its texts."""

    def __init__(self, name, components, lock):
        self.name = name
        self.components = components
        self.title, self.licence, self.text_sources = PACKAGES[name]
        kind = "source" if any(e.kind == "source" and e.name == name for e in lock) else "toolchain"
        entry = sources.entry_named(lock, name, kind)
        self.entry = entry
        if kind == "source":
            folder = sources.DOWNLOADS / name
            sources.check_source(entry, folder)
            self.version, self.files, self.folder = entry.version, entry, folder
        else:
            self.version = installed(name)
            # The archive's file and sum only for the version the lock names: a test build
            # with another toolchain does not borrow them.
            self.files = entry if entry.version == self.version else None
            self.folder = None
        self.kind = kind
        # An exception was reviewed for the locked version alone.
        self.behind = entry.behind if entry.version == self.version else None

    def texts(self):
        """[(heading, text)] in the notices' order."""
        found = []
        for where, what in self.text_sources:
            if where in ("upstream", "debian"):
                pattern = r"\.orig\.tar\.[a-z0-9]+$" if where == "upstream" else r"\.debian\.tar\.[a-z0-9]+$"
                tarball = next(name for name in self.files.files if re.search(pattern, name))
                found.append((f"{what}, from {tarball}", tar_member(self.folder / tarball, what)))
            else:
                path = Path("/usr/share/doc") / self.name / "copyright"
                text = path.read_text(encoding="utf-8")
                heading = f"{path}, from {self.name} {self.version}"
                if what is not None:
                    text = paragraphs(text, what)
                    heading = f"{path} ({', '.join(what)}), from {self.name} {self.version}"
                found.append((heading, text))
        return found

    def purl(self):
        arch = "source" if self.kind == "source" else self.files.arch if self.files else None
        if arch is None:
            arch = subprocess.run(["dpkg-query", "-W", "-f=${Architecture}", self.name], capture_output=True,
                                  text=True, check=True).stdout
        version = urllib.parse.quote(self.version, safe=":")
        return f"pkg:deb/debian/{self.name}@{version}?arch={arch}"


def notices(packages):
    lines = ["Third-party software in velmorra-daze.exe",
             "=========================================",
             "",
             "velmorra-daze.exe holds code of the packages below, linked into it. For each,",
             "this file names the package as Debian publishes it and copies its licence and",
             "notices from that package, unchanged.",
             ""]
    printed = {}  # text -> the title it was first given under
    for package in packages:
        origin = "Debian source package" if package.kind == "source" else "Debian package"
        lines += ["", package.title, "-" * len(package.title),
                  f"{origin} {package.name} {package.version}; licence {package.licence}.",
                  f"In the exe: {in_the_exe(package.components)}.", ""]
        for heading, text in package.texts():
            if text in printed:
                # GCC's packages share one copyright file: it is given once.
                lines += [f"~~~~ {heading} ~~~~", "", f"The same text as under \"{printed[text]}\" above.", ""]
                continue
            printed[text] = package.title
            lines += [f"~~~~ {heading} ~~~~", "", text.rstrip("\n"), ""]
    text = "\n".join(lines) + "\n"
    # Notepad's line ends.
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def licences(spdx):
    if re.fullmatch(r"[A-Za-z0-9.+-]+", spdx):
        return [{"license": {"id": spdx}}]
    return [{"expression": spdx}]


def vulnerabilities(packages, findings):
    """The lock's exceptions as CycloneDX vulnerability entries, with what the check found."""
    found = {(entry.name, v.id): finding for entry, v, finding in findings}
    entries = []
    for package in packages:
        if not package.behind:
            continue
        behind = package.behind
        reviewed = f"{behind.reviewed}T00:00:00Z"
        for v in behind.vulnerabilities:
            entries.append({
                "bom-ref": f"{v.id}@{package.purl()}",
                "id": v.id,
                "source": {"name": "Debian", "url": f"https://security-tracker.debian.org/tracker/{v.id}"},
                "description": f"Fixed in {package.name} {behind.version}: {' '.join(v.fix)}.",
                "recommendation": f"Move to {package.name} {behind.version} or later when its source can be had.",
                "analysis": {
                    "state": "not_affected",
                    "justification": v.justification,
                    "detail": f"{' '.join(v.why)}. Checked against the exe's link map: "
                              f"{found[(package.name, v.id)]}.",
                    "firstIssued": reviewed,
                    "lastUpdated": reviewed,
                },
                "affects": [{"ref": package.purl()}],
            })
    return entries


def bill(packages, exe, version, epoch, findings=()):
    root_ref = "velmorra-daze.exe"
    components = []
    for package in packages:
        component = {
            "type": "library",
            "bom-ref": package.purl(),
            "publisher": "Debian",
            "name": package.name,
            "version": package.version,
            "description": f"{package.title}. In the exe: {in_the_exe(package.components)}.",
            "licenses": licences(package.licence),
            "purl": package.purl(),
        }
        if package.files:
            # The files it came in: a source package's, or the installed package's .deb.
            component["externalReferences"] = [
                {"type": "distribution", "url": url,
                 "hashes": [{"alg": "SHA-256", "content": package.files.files[name]}]}
                for name, url in package.files.file_urls().items()]
        components.append(component)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(max(int(epoch), 315532800)))
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": stamp,
            "component": {
                "type": "application",
                "bom-ref": root_ref,
                "name": "velmorra-daze",
                "version": version,
                "description": "Velmorra Daze live-game helper for Windows x86-64 (velmorra-daze.exe)",
                "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(exe.read_bytes()).hexdigest()}],
            },
        },
        "components": components,
        "dependencies": [{"ref": root_ref, "dependsOn": [c["bom-ref"] for c in components]}]
                        + [{"ref": c["bom-ref"]} for c in components],
    }
    listed = vulnerabilities(packages, findings)
    if listed:
        document["vulnerabilities"] = listed
    # The same content always gets the same serial number.
    content = json.dumps(document, sort_keys=True).encode()
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, 'sha256:' + hashlib.sha256(content).hexdigest())}"
    return (json.dumps(document, indent=2) + "\n").encode()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    map_path, exe, version, out = sys.argv[1], Path(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or "315532800"
    try:
        lock = sources.read_lock()
        packages = [Package(name, components, lock) for name, components in linked_packages(map_path).items()]
        behind = [package.entry for package in packages if package.behind]
        findings = unaffected.check(map_path, exe, behind)
        for entry, v, finding in findings:
            print(f"{entry.name} {entry.version}, behind {entry.behind.version}: {v.id} not affected, "
                  f"{v.justification}: {finding}", file=sys.stderr)
        files = {"THIRD-PARTY-NOTICES.txt": notices(packages),
                 f"velmorra-daze-{version}-windows-amd64.cdx.json": bill(packages, exe, version, epoch, findings)}
    except (Refused, sources.Refused, unaffected.Affected) as refusal:
        sys.exit(f"third-party: {refusal}")
    out.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (out / f"{name}.partial").write_bytes(data)
        (out / f"{name}.partial").replace(out / name)


if __name__ == "__main__":
    main()
