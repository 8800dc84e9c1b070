#!/usr/bin/python3
"""Checks the lock's reviewed exceptions against the exe: the code a newer version fixes
is not in the exe at all, or nothing in the exe reaches it.

    packaging/windows/unaffected.py MAP EXE

MAP is the link map of EXE's build. For every "behind" block of the lock
(packaging/windows/sources.lock, or VELMORRA_WINDOWS_LOCK), and each vulnerability in it:
- code_not_present: no object named (NAME.o) of the package is linked, and no function
  named is laid out, as the link map shows;
- code_not_reachable: of the functions named, those in the exe are referred to only by
  one another: no call, jump or address in the code (the disassembly) and no relocated
  pointer in the data (the base relocations) comes from anywhere else. The exe exports
  nothing, so nothing outside it can reach them either.
Prints what it found for each, and exits 1 when a claim does not hold.
"""
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import link_map  # noqa: E402
import pe  # noqa: E402


def _load_sources():
    spec = importlib.util.spec_from_file_location("windows_sources", HERE / "sources.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


sources = _load_sources()


class Affected(Exception):
    """A claim of the lock that the exe does not bear out."""


class Owners:
    """Which package a linked file comes from: a source package built under
    build/windows/deps/NAME, or for a toolchain package the installed Debian package that
    holds the file (the helper's own objects belong to none)."""

    def __init__(self):
        self.known = {}

    def __call__(self, piece, kind):
        path = piece.source.split("(", 1)[0]
        if kind == "source":
            built = re.search(r"/deps/([^/]+)/lib/[^/]+$", path)
            return built.group(1) if built else None
        if path not in self.known:
            found = None
            if os.path.isabs(path):
                found = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True)
            self.known[path] = found.stdout.split(":", 1)[0] if found and found.returncode == 0 else None
        return self.known[path]


def is_object(name):
    return name.endswith((".o", ".obj"))


def laid_out(pieces, name):
    """(piece, address) of function `name`: its own section, or its symbol in a piece
    that holds more (hand-written assembly)."""
    own = [(p, p.address) for p in pieces if p.output == ".text" and p.size and p.function == name]
    return own or [(p, a) for p in pieces if p.output == ".text" for a, s in p.symbols if s == name]


def not_present(vulnerability, pieces, package):
    found = []
    for name in vulnerability.names:
        if is_object(name):
            found += [f"{name} is linked ({p.source})" for p in pieces if p.member == name][:1]
        else:
            found += [f"{name} is in the exe ({p.member})" for p, _ in laid_out(pieces, name)][:1]
    if found:
        raise Affected(f"{package}'s {vulnerability.id}: the lock says code_not_present, but " + "; ".join(found))
    linked = sorted({p.member for p in pieces if p.size})
    return (f"{', '.join(vulnerability.names)} not in the exe "
            f"({package}'s objects in it: {', '.join(linked) or 'none'})")


def not_reachable(vulnerability, pieces, package, whole, image, references):
    objects = [name for name in vulnerability.names if is_object(name)]
    if objects:
        raise Affected(f"{package}'s {vulnerability.id}: code_not_reachable names functions, not objects "
                       f"({', '.join(objects)})")
    ranges, present = [], []
    for name in vulnerability.names:
        found = laid_out(pieces, name)
        if found:
            present.append(f"{name} ({found[0][0].member})")
        for piece, address in found:
            if piece.function == name:
                ranges.append((piece.address, piece.address + piece.size))
            else:
                # Within a larger piece: the function's own extent, from the exe's function table.
                ranges.append(image().function_at(address) or (address, address + 1))

    def inside(address):
        return any(begin <= address < end for begin, end in ranges)

    reached = sorted({f"{whole.name_at(source)} reaches {whole.name_at(target).split(' (')[0]}"
                      for source, target in references() if inside(target) and not inside(source)})
    if reached:
        raise Affected(f"{package}'s {vulnerability.id}: the lock says code_not_reachable, but "
                       + "; ".join(reached[:10]))
    absent = [name for name in vulnerability.names if not laid_out(pieces, name)]
    said = []
    if present:
        said.append(f"in the exe, referred to only by one another: {', '.join(present)}")
    if absent:
        said.append(f"not in the exe: {', '.join(absent)}")
    return "; ".join(said)


def check(map_path, exe_path, entries):
    """[(entry, vulnerability, finding)] for every exception of the lock; raises Affected
    for the first claim that does not hold."""
    whole = link_map.LinkMap(map_path)
    owners = Owners()
    cache = {}

    def image():
        if "image" not in cache:
            cache["image"] = pe.read(exe_path)
            if not whole.describes(cache["image"]):
                raise Affected(f"{map_path} is not the link map of {exe_path}: build them together")
        return cache["image"]

    def references():
        # Disassembling the exe takes a second or two: once, and only if needed.
        if "all" not in cache:
            cache["all"] = pe.code_references(exe_path) + image().pointers()
        return cache["all"]

    image()
    findings = []
    for entry in entries:
        if not entry.behind:
            continue
        pieces = [p for p in whole.pieces if owners(p, entry.kind) == entry.name]
        for vulnerability in entry.behind.vulnerabilities:
            if vulnerability.justification == "code_not_present":
                finding = not_present(vulnerability, pieces, entry.name)
            else:
                finding = not_reachable(vulnerability, pieces, entry.name, whole, image, references)
            findings.append((entry, vulnerability, finding))
    return findings


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        findings = check(sys.argv[1], sys.argv[2], sources.read_lock())
    except (Affected, sources.Refused, pe.NotAnImage) as refusal:
        sys.exit(f"unaffected: {refusal}")
    for entry, vulnerability, finding in findings:
        print(f"{entry.name} {entry.version} behind {entry.behind.version}: {vulnerability.id} "
              f"{vulnerability.justification}: {finding}")


if __name__ == "__main__":
    main()
