#!/usr/bin/python3
"""Private memory just after start, by mapping, for one or more helper executables
started in turns under the same conditions (for before-and-after comparisons):

    unshare -rn sh -c 'ip link set lo up && exec bench/start_memory.py OLD NEW'

Each executable is started three times; the median run's total and its largest
mappings are printed. Run `sync` first when an executable was just written: pages of a
file still waiting to be written back count as dirty.
"""
import re
import sys
import time
from pathlib import Path

import harness as h

MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def by_mapping(pid):
    """(Private_Clean, Private_Dirty) in kB per mapped file name, anonymous memory apart."""
    out, name = {}, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        if MAPPING.match(line):
            fields = line.split()
            name = fields[5].rsplit("/", 1)[-1] if len(fields) > 5 else "[anonymous]"
        elif line.startswith(("Private_Clean:", "Private_Dirty:")):
            clean, dirty = out.get(name, (0, 0))
            kb = int(line.split()[1])
            out[name] = (clean + kb, dirty) if line.startswith("Private_Clean") else (clean, dirty + kb)
    return out


def measure(exe):
    helper = h.Helper(exe=exe)
    try:
        time.sleep(0.5)
        return h.private_kb(helper.pid), by_mapping(helper.pid)
    finally:
        helper.stop()


def main(exes):
    for exe in exes:
        runs = sorted((measure(exe) for _ in range(3)), key=lambda run: run[0])
        total, mappings = runs[1]
        print(f"{exe}: private memory just after start {total} kB "
              f"(runs: {', '.join(str(run[0]) for run in runs)})")
        for name, (clean, dirty) in sorted(mappings.items(), key=lambda kv: -sum(kv[1]))[:8]:
            print(f"    {name:28} clean {clean:5} kB  dirty {dirty:5} kB")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
