#!/usr/bin/python3
"""Splits a Windows executable's size by where its code and data came from.

    packaging/windows/size-by-component.py LINKER.map [STRIPPED.exe]

Reads the GNU ld map that the Windows build writes beside the unstripped exe
(build/windows/cmake/velmorra-daze.exe.map) and adds up every section that a
stripped exe keeps, by the archive or object that brought it in. With the stripped
exe, the bytes not owned by any input (headers, section padding, the linker's own
relocation and import tables) are shown as one more line, so that the lines add up
to the file's size.
"""
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import link_map  # noqa: E402

# Output sections that strip leaves in place; .bss takes no room in the file.
KEPT = {".text", ".data", ".rdata", ".pdata", ".xdata", ".idata", ".CRT", ".tls", ".rsrc", ".reloc"}


def component(source):
    name = os.path.basename(source.split("(", 1)[0])
    if name == "libcrypto.a":
        return "OpenSSL libcrypto"
    if name == "libssl.a":
        return "OpenSSL libssl"
    if name == "libz.a":
        return "zlib"
    if name.startswith("libstdc++"):
        return "libstdc++"
    if source.endswith((".obj", ".res")) or name == "libvelmorra_core.a":
        return "helper code and resources"
    # GCC's own start and end objects belong with its runtime, not MinGW's.
    if name.startswith(("libgcc", "crtbegin", "crtend")):
        return "libgcc"
    if name.startswith("libssp"):
        return "libssp"
    if name.startswith(("libwinpthread", "libpthread")):
        return "winpthreads"
    if name.startswith(("libmingw", "libmsvcrt", "crt", "libmoldname")) or name.endswith(".o"):
        return "MinGW C runtime"
    if name.endswith(".a"):
        return "Windows import tables"
    if source == "dll stuff":
        return "linker-made relocation tables"
    return "other"


def inputs(map_path):
    """Yields (output section, size, source) for every input section laid out."""
    for piece in link_map.pieces(map_path):
        yield piece.output, piece.size, piece.source


def sizes(map_path):
    totals = {}
    for output, size, source in inputs(map_path):
        if output in KEPT and size:
            name = component(source)
            totals[name] = totals.get(name, 0) + size
    return totals


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    totals = sizes(sys.argv[1])
    rows = sorted(totals.items(), key=lambda kv: -kv[1])
    if len(sys.argv) == 3:
        rest = os.path.getsize(sys.argv[2]) - sum(totals.values())
        rows.append(("headers, padding and linker tables", rest))
    width = max(len(name) for name, _ in rows)
    for name, size in rows:
        print(f"{name:<{width}}  {size:>10,}")
    print(f"{'total':<{width}}  {sum(size for _, size in rows):>10,}")


if __name__ == "__main__":
    main()
