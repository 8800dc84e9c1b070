#!/usr/bin/python3
"""Checks that a Windows executable keeps the protections it is built with.

    packaging/windows/pe-check.py EXE MAP

From EXE's headers, sections and resources: ASLR (a movable image that keeps its
relocations), high-entropy ASLR (64-bit addresses, loaded above 4 GB), NX, no section
both writable and executable or writable and shared, and the application manifest.
From EXE's code, with MAP (the link map of its build) to tell whose code is whose: every
part compiled for it (its own objects and each library built from source under
build/windows/deps) has functions that check the stack protector's canary, and the exe
makes checked copies (libssp's __memcpy_chk and the like) where the compiler knew a
size. Debian's prebuilt MinGW libraries (libstdc++, libgcc, the C runtime) carry no
canary; they are shown, not required.

Prints one line per protection, "ok" or "MISSING", and exits 1 if any is missing.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree
from collections import Counter, defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import link_map  # noqa: E402
import pe  # noqa: E402

RT_MANIFEST = 24
OWN_CODE = "its own code"


def part(piece):
    """Whose code a piece is: a library built from source (libcrypto.a, libz.a, ...), a
    prebuilt library of the toolchain (under /usr), or the program's own objects."""
    if piece is None:
        return None
    built = re.search(r"/deps/[^/]+/lib/([^/(]+)", piece.source)
    if built:
        return built.group(1)
    if piece.source.startswith("/usr/"):
        return "prebuilt " + piece.archive
    return OWN_CODE


def loader_rows(image):
    flags = image.dll_characteristics
    relocations = len(image.relocations())
    yield ("ASLR", bool(flags & pe.DYNAMIC_BASE) and relocations > 0,
           f"dynamic base {'on' if flags & pe.DYNAMIC_BASE else 'off'}, {relocations:,} base relocations")
    high = bool(flags & pe.HIGH_ENTROPY_VA) and image.image_base > 0xFFFFFFFF
    yield ("high-entropy ASLR", high,
           f"high-entropy VA {'on' if flags & pe.HIGH_ENTROPY_VA else 'off'}, image base {image.image_base:#x}")
    yield ("NX", bool(flags & pe.NX_COMPAT), f"NX compatible {'on' if flags & pe.NX_COMPAT else 'off'}")
    both = [s.name for s in image.sections if s.flags & pe.MEM_WRITE and s.flags & pe.MEM_EXECUTE]
    shared = [s.name for s in image.sections if s.flags & pe.MEM_WRITE and s.flags & pe.MEM_SHARED]
    yield ("sections", not both and not shared,
           f"writable and executable: {', '.join(both) or 'none'}; writable and shared: {', '.join(shared) or 'none'}")
    yield manifest_row(image)


def manifest_row(image):
    names = [r.name for r in image.resources() if r.kind == RT_MANIFEST]
    if names != [1]:
        return "manifest", False, f"manifest resources: {names or 'none'} (Windows reads resource 1)"
    try:
        root = ElementTree.fromstring(image.resource_data(RT_MANIFEST, 1))
    except ElementTree.ParseError as error:
        return "manifest", False, f"resource 1 is no XML: {error}"
    level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    if level is None:
        return "manifest", False, "resource 1 requests no execution level"
    return "manifest", True, f"resource 1, execution level {level.get('level')}"


def code_rows(image, exe, links):
    fail = links.symbol("__stack_chk_fail")
    checked = {address: name for piece in links.pieces for address, name in piece.symbols
               if re.fullmatch(r"__\w+_chk", name) and piece.output == ".text"}
    functions = defaultdict(set)
    for begin, _ in image.functions():
        functions[part(links.piece_at(begin))].add(begin)
    protected = defaultdict(set)
    copies = Counter()
    for source, target in pe.code_references(exe):
        if fail is not None and target == fail:
            where = image.function_at(source)
            protected[part(links.piece_at(source))].add(where[0] if where else source)
        elif target in checked:
            copies[part(links.piece_at(source))] += 1
    compiled = sorted(p for p in functions if p and not p.startswith("prebuilt "))
    bare = [p for p in compiled if not protected[p]]
    shown = [f"{p} {len(protected[p]):,} of {len(functions[p]):,} functions" for p in compiled]
    prebuilt = sorted(p[len("prebuilt "):] for p in functions if p and p.startswith("prebuilt ") and not protected[p])
    detail = "; ".join(shown)
    if bare:
        detail += f"; none in {', '.join(bare)}"
    if fail is None:
        detail = "no __stack_chk_fail in the exe"
    yield "stack protector", fail is not None and not bare, detail + (
        f" (prebuilt, without: {', '.join(prebuilt)})" if prebuilt else "")
    total = sum(copies.values())
    names = sorted(set(checked.values()))
    yield ("checked copies", total > 0,
           f"{total} calls to {', '.join(names) or 'no checked function'}: "
           + ", ".join(f"{p} {copies[p]}" for p in compiled))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe, map_path = sys.argv[1:]
    try:
        image = pe.read(exe)
        links = link_map.LinkMap(map_path)
        if not links.describes(image):
            sys.exit(f"pe-check: {map_path} is not the link map of {exe}: build them together")
        rows = list(loader_rows(image)) + list(code_rows(image, exe, links))
    except (pe.NotAnImage, OSError) as error:
        sys.exit(f"pe-check: {error}")
    print(exe)
    for name, ok, detail in rows:
        print(f"  {'ok' if ok else 'MISSING'}  {name}: {detail}")
    print("  not made by Debian 12's MinGW toolchains: Control Flow Guard, CET shadow-stack compatibility")
    missing = [name for name, ok, _ in rows if not ok]
    if missing:
        sys.exit(f"pe-check: {exe} lacks {', '.join(missing)}")


if __name__ == "__main__":
    main()
