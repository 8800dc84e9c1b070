"""The programs keep the protections they are built with. The Windows exe, read from its
PE header, sections, resources and code by packaging/windows/pe-check.py (which a
release build runs too): ASLR, high-entropy ASLR, NX, no section both writable and
executable, the manifest, the stack protector in every part compiled for it, and
checked copies; each shown missing on a copy of the exe that lost it, and the stack
protector on a probe program built bare. The Linux helper, by Debian's hardening-check."""
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from windows_support import EXE, MINGW_CC, REPO, require

sys.path.insert(0, str(REPO / "packaging/windows"))
import pe  # noqa: E402

PE_CHECK = REPO / "packaging/windows/pe-check.py"
LINK_MAP = REPO / "build/windows/cmake/velmorra-daze.exe.map"
PROBE = REPO / "tests/package/hardening_probe.c"
LINUX_PROGRAMS = [Path(os.environ.get("VELMORRA_LINUX_RELEASE", REPO / "build/release")) / name
                  for name in ("velmorra-daze", "velmorra-daze-testbed")]
# The flags the Windows build gives its own code, OpenSSL and zlib.
WINDOWS_HARDENING = ["-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"]


def pe_check(exe, link_map):
    result = subprocess.run(["/usr/bin/python3", str(PE_CHECK), str(exe), str(link_map)], capture_output=True,
                            text=True, timeout=120)
    missing = set(re.findall(r"^  MISSING  ([^:]+):", result.stdout, re.M))
    assert (result.returncode != 0) == bool(missing), result.stdout + result.stderr
    return result.stdout, missing


def clear_flags(bits):
    def change(image, data):
        struct.pack_into("<H", data, image.dll_characteristics_offset, image.dll_characteristics & ~bits)
    return change


def drop_relocations(image, data):
    struct.pack_into("<II", data, image.directories_offset + 8 * pe.BASE_RELOCATION, 0, 0)


def writable_code(image, data):
    [text] = [s for s in image.sections if s.name == ".text"]
    struct.pack_into("<I", data, text.header_offset + 36, text.flags | pe.MEM_WRITE)


def manifest_gone(image, data):
    """Renumbers the manifest's resource type, as if it had never been linked."""
    [manifest] = [r for r in image.resources() if r.kind == 24]
    struct.pack_into("<I", data, manifest.entry_offset, 0x7FFF)


@pytest.mark.parametrize("change, missing", [
    pytest.param(None, set(), id="as built"),
    pytest.param(clear_flags(pe.DYNAMIC_BASE), {"ASLR"}, id="no dynamic base"),
    pytest.param(drop_relocations, {"ASLR"}, id="relocations stripped"),
    pytest.param(clear_flags(pe.HIGH_ENTROPY_VA), {"high-entropy ASLR"}, id="no high-entropy ASLR"),
    pytest.param(clear_flags(pe.NX_COMPAT), {"NX"}, id="no NX"),
    pytest.param(writable_code, {"sections"}, id="code writable"),
    pytest.param(manifest_gone, {"manifest"}, id="no manifest"),
])
def test_exe_keeps_its_protections(change, missing, tmp_path):
    require(EXE, LINK_MAP)
    exe = EXE
    if change:
        data = bytearray(EXE.read_bytes())
        change(pe.read(EXE), data)
        exe = tmp_path / "velmorra-daze.exe"
        exe.write_bytes(bytes(data))
    report, found = pe_check(exe, LINK_MAP)
    assert found == missing, report
    if not change:
        # Every part built here checks its canary; Debian's prebuilt runtime does not.
        line = re.search(r"^  ok  stack protector: (.*)$", report, re.M).group(1)
        for part in ("its own code", "libcrypto.a", "libssl.a", "libz.a"):
            assert re.search(rf"{re.escape(part)} [1-9][\d,]* of", line), (part, line)


def probe(folder, flags):
    """The probe built for Windows with `flags`, and its link map."""
    exe, link_map = folder / "probe.exe", folder / "probe.map"
    manifest = REPO / "src/app/velmorra-daze.exe.manifest"
    # The probe carries the helper's manifest, so that only its code differs between builds.
    (folder / "probe.rc").write_text(f'1 24 "{manifest}"\n')
    subprocess.run(["x86_64-w64-mingw32-windres", str(folder / "probe.rc"), "-O", "coff", "-o",
                    str(folder / "probe.res")], check=True)
    subprocess.run([MINGW_CC, "-O2", *flags, "-static", "-o", str(exe), str(PROBE), str(folder / "probe.res"),
                    f"-Wl,-Map={link_map}"], check=True)
    return exe, link_map


@pytest.mark.parametrize("flags, missing", [
    pytest.param(WINDOWS_HARDENING, set(), id="hardened"),
    pytest.param([], {"stack protector", "checked copies"}, id="bare"),
])
def test_probe_program_shows_what_the_stack_protector_check_sees(flags, missing, tmp_path):
    report, found = pe_check(*probe(tmp_path, flags))
    assert found == missing, report


def test_a_map_of_another_build_is_refused(tmp_path):
    """Whose code is whose comes from the map: another build's would put other functions
    at the exe's addresses."""
    require(EXE)
    _, other = probe(tmp_path, WINDOWS_HARDENING)
    result = subprocess.run(["/usr/bin/python3", str(PE_CHECK), str(EXE), str(other)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 1 and "is not the link map of" in result.stderr, result.stdout + result.stderr


def test_linux_programs_carry_debians_hardening(tmp_path):
    """Position-independent, stack protector, checked copies, read-only relocations bound
    at start: Debian's own check finds them all. Its CET check is left out: Debian 12's
    glibc start files carry no CET property, so ld marks no program on Debian 12 as CET
    compatible, whatever its own code is compiled with. A probe built bare fails the same
    check, so a build that lost the flags would fail it too."""
    assert shutil.which("hardening-check"), "hardening-check is missing: apt-get install devscripts"
    for program in LINUX_PROGRAMS:
        assert program.is_file(), f"{program} is missing: build it with cmake --preset release"
    bare = tmp_path / "bare"
    subprocess.run(["gcc", "-O2", "-fno-stack-protector", "-U_FORTIFY_SOURCE", "-no-pie", "-Wl,-z,norelro",
                    "-o", str(bare), str(PROBE)], check=True)
    results = [subprocess.run(["hardening-check", "--nocfprotection", str(program)], capture_output=True, text=True)
               for program in [*LINUX_PROGRAMS, bare]]
    assert [r.returncode for r in results] == [0, 0, 1], "\n".join(r.stdout + r.stderr for r in results)
