"""What players expect of a Windows program: Explorer shows its icon and version
details, Windows starts it as the user who opened it and as a program for Windows 10
and 11 (its resources read back with wrestool), the loader's protections stay on, and
its console window is titled "Velmorra Daze" while it runs."""
import os
import pty
import re
import select
import signal
import struct
import subprocess
import time
import xml.etree.ElementTree as ElementTree

from windows_support import EXE, REPO, RUNNER, require

ICON_SVG = REPO / "assets/velmorra-daze.svg"
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
# Windows 10 and Windows 11 share this compatibility identifier.
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(velmorra-daze VERSION (\d+)\.(\d+)\.(\d+)", text, re.M).groups()


def resource(kind, name):
    result = subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", f"--name={name}", str(EXE)],
                            capture_output=True, check=True)
    assert result.stdout, f"no resource of type {kind} named {name}"
    return result.stdout


def listed_resources():
    require(EXE)
    listing = subprocess.run(["wrestool", "-l", str(EXE)], capture_output=True, text=True, check=True).stdout
    return {(int(kind), name) for kind, name in re.findall(r"--type=(\d+) --name=(\S+)", listing)}


def icon_group(data):
    """The entries of a group icon: (width, height, bits per pixel, icon resource id)."""
    reserved, kind, count = struct.unpack_from("<HHH", data)
    assert (reserved, kind) == (0, 1) and len(data) == 6 + 14 * count
    entries = []
    for i in range(count):
        width, height, _, _, _, bits, _, ident = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        entries.append((width or 256, height or 256, bits, ident))
    return entries


def version_tree(data, at=0):
    """One node of a VS_VERSIONINFO block: (key, value bytes, children)."""
    length, value_length, text = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = data.index(b"\0\0", at + 6)
    while (key_end - at - 6) % 2:
        key_end = data.index(b"\0\0", key_end + 1)
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    size = value_length * 2 if text else value_length
    value = data[pos:pos + size]
    pos = (pos + size + 3) & ~3
    children = []
    while pos < end:
        child = version_tree(data, pos)
        children.append(child[:3])
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def test_icon_is_the_drawing_at_the_sizes_windows_shows(tmp_path):
    resources = listed_resources()
    groups = sorted(name for kind, name in resources if kind == RT_GROUP_ICON)
    assert groups == ["1"], "one icon group, the one Explorer shows"
    entries = icon_group(resource(RT_GROUP_ICON, 1))
    assert sorted((w, h, bits) for w, h, bits, _ in entries) == [(s, s, 32) for s in (16, 24, 32, 48, 256)]
    assert {(RT_ICON, str(ident)) for *_, ident in entries} <= resources
    # The largest is kept as PNG: exactly what the SVG renders to.
    largest = next(ident for w, _, _, ident in entries if w == 256)
    drawn = subprocess.run(["rsvg-convert", "-w", "256", "-h", "256", str(ICON_SVG)],
                           capture_output=True, check=True).stdout
    assert resource(RT_ICON, largest) == drawn
    for w, h, _, ident in entries:
        if w != 256:
            header = struct.unpack_from("<IiiHH", resource(RT_ICON, ident))
            assert header == (40, w, 2 * h, 1, 32), "a 32-bit bitmap with its mask"


def test_version_details_name_the_program_and_its_version():
    major, minor, patch = project_version()
    key, fixed, children, _ = version_tree(resource(RT_VERSION, 1))
    assert key == "VS_VERSION_INFO"
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    packed = ((int(major) << 16 | int(minor)), int(patch) << 16)
    assert (file_ms, file_ls) == packed and (product_ms, product_ls) == packed
    blocks = {name: kids for name, _, kids in children}
    [(language, _, strings)] = blocks["StringFileInfo"]
    assert language == "040904B0"
    values = {name: value.decode("utf-16-le").rstrip("\0") for name, value, _ in strings}
    version = f"{major}.{minor}.{patch}"
    assert values == {
        "FileDescription": "Velmorra Daze live-game helper",
        "FileVersion": version,
        "InternalName": "velmorra-daze",
        "OriginalFilename": "velmorra-daze.exe",
        "ProductName": "Velmorra Daze",
        "ProductVersion": version,
    }
    [(_, translation, _)] = blocks["VarFileInfo"]
    assert struct.unpack("<HH", translation) == (0x0409, 1200)


def test_manifest_runs_as_the_invoker_on_windows_10_and_11():
    resources = listed_resources()
    assert sorted(name for kind, name in resources if kind == RT_MANIFEST) == ["1"], "the process manifest"
    manifest = ElementTree.fromstring(resource(RT_MANIFEST, 1))
    names = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
             "compat": "urn:schemas-microsoft-com:compatibility.v1"}
    [level] = manifest.findall("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", names)
    assert level.attrib == {"level": "asInvoker", "uiAccess": "false"}
    systems = manifest.findall("compat:compatibility/compat:application/compat:supportedOS", names)
    assert [system.get("Id") for system in systems] == [WINDOWS_10_AND_11]


def test_loader_protections_stay_on():
    """ASLR with 64-bit addresses, and no code run from data pages."""
    require(EXE)
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(EXE)], capture_output=True, text=True,
                             check=True).stdout
    flags = int(re.search(r"^DllCharacteristics\s+([0-9a-f]+)$", headers, re.M).group(1), 16)
    dynamic_base, high_entropy_va, nx_compat = 0x40, 0x20, 0x100
    assert flags & (dynamic_base | high_entropy_va | nx_compat) == dynamic_base | high_entropy_va | nx_compat
    relocations = re.search(r"^Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation Directory", headers, re.M).group(1)
    assert int(relocations, 16) > 0, "relocations kept, or ASLR cannot move it"


def test_console_is_titled_while_the_helper_runs(tmp_path):
    """On a terminal Wine's console turns the title into the terminal's own title
    sequence, so it shows in the output: ahead of the helper's first line (its banner,
    or the port-busy text if another helper holds the port)."""
    require(EXE)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "xdg-open").write_text("#!/bin/sh\nexit 0\n")
    (bindir / "xdg-open").chmod(0o755)
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([str(RUNNER), str(EXE)], stdin=terminal, stdout=terminal, stderr=terminal,
                            env={**os.environ, "PATH": f"{bindir}:{os.environ['PATH']}"}, start_new_session=True)
    os.close(terminal)
    seen = b""
    try:
        deadline = time.monotonic() + 60
        # Wine draws the text a character at a time between cursor sequences.
        while b"\n" not in re.sub(rb"\x1b(\[[0-9;?]*[A-Za-z]|\][^\x07]*\x07)", b"", seen):
            left = deadline - time.monotonic()
            assert left > 0 and select.select([controller], [], [], left)[0], f"no line: {seen!r}"
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                chunk = b""
            assert chunk, f"the helper ended: {seen!r}"
            seen += chunk
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=30)
        os.close(controller)
    assert re.match(rb"(\x1b\[[0-9;?]*[A-Za-z])*\x1b\]0;Velmorra Daze\x07", seen), seen[:200]
    text = re.sub(rb"\x1b(\[[0-9;?]*[A-Za-z]|\][^\x07]*\x07)", b"", seen)
    assert text.startswith((b"Velmorra", b"Cannot")), text[:100]
