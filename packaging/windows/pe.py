"""A Windows x86-64 executable as the release checks read it: its headers and sections,
its resources, its base relocations, its function table, and every address its code
names directly (from MinGW's objdump, which reads a stripped exe as well)."""
import bisect
import re
import struct
import subprocess
from dataclasses import dataclass, field

OBJDUMP = "x86_64-w64-mingw32-objdump"

# DllCharacteristics
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
# Section characteristics
MEM_SHARED = 0x10000000
MEM_EXECUTE = 0x20000000
MEM_WRITE = 0x80000000
# Data directories
RESOURCE, EXCEPTION, BASE_RELOCATION = 2, 3, 5
REL_BASED_DIR64 = 10


class NotAnImage(Exception):
    pass


@dataclass
class Section:
    name: str
    rva: int
    virtual_size: int
    raw_offset: int
    raw_size: int
    flags: int
    header_offset: int  # where its header lies in the file, for the flags at +36


@dataclass
class Resource:
    kind: int  # RT_MANIFEST is 24
    name: object  # an id, or a name string
    entry_offset: int  # the file offset of its type's directory entry


@dataclass
class Image:
    data: bytes
    image_base: int
    dll_characteristics: int
    dll_characteristics_offset: int
    sections: list
    directories: list  # (rva, size) of each data directory
    directories_offset: int
    _functions: list = field(default=None, repr=False)

    def offset(self, rva):
        for section in self.sections:
            if section.rva <= rva < section.rva + max(section.virtual_size, section.raw_size):
                if rva - section.rva >= section.raw_size:
                    raise NotAnImage(f"RVA {rva:#x} lies in {section.name}'s uninitialised part")
                return section.raw_offset + rva - section.rva
        raise NotAnImage(f"RVA {rva:#x} lies in no section")

    def unpack(self, fmt, rva):
        return struct.unpack_from(fmt, self.data, self.offset(rva))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_at(self, va):
        rva = va - self.image_base
        return next((s for s in self.sections if s.rva <= rva < s.rva + s.virtual_size), None)

    def relocations(self):
        """The RVA of every 64-bit absolute address that the loader moves."""
        rva, size = self.directory(BASE_RELOCATION)
        found, at = [], 0
        while at + 8 <= size:
            page, block = self.unpack("<II", rva + at)
            if block < 8:
                raise NotAnImage("a base relocation block shorter than its header")
            count = (block - 8) // 2
            for entry in self.unpack(f"<{count}H", rva + at + 8):
                if entry >> 12 == REL_BASED_DIR64:
                    found.append(page + (entry & 0xFFF))
            at += block
        return found

    def pointers(self):
        """(where, to) as virtual addresses for every relocated 64-bit address."""
        return [(self.image_base + rva, self.unpack("<Q", rva)[0]) for rva in self.relocations()]

    def functions(self):
        """(begin, end) virtual addresses of every function in the exception table, sorted."""
        if self._functions is None:
            rva, size = self.directory(EXCEPTION)
            entries = [self.unpack("<III", rva + at)[:2] for at in range(0, size - size % 12, 12)]
            self._functions = sorted((self.image_base + b, self.image_base + e) for b, e in entries if e > b)
        return self._functions

    def function_at(self, va):
        """The (begin, end) of the function holding `va`, or None."""
        functions = self.functions()
        i = bisect.bisect_right(functions, (va, float("inf"))) - 1
        if i >= 0 and functions[i][0] <= va < functions[i][1]:
            return functions[i]
        return None

    def resources(self):
        """Every resource by type and name, from the first two levels of the directory."""
        root, size = self.directory(RESOURCE)
        if not size:
            return []
        found = []
        for kind, kind_offset, kind_entry in self._resource_entries(root, 0):
            if kind_offset & 0x80000000:
                for name, _, _ in self._resource_entries(root, kind_offset & 0x7FFFFFFF):
                    found.append(Resource(kind, name, kind_entry))
        return found

    def _resource_entries(self, root, at):
        named, ids = self.unpack("<HH", root + at + 12)
        for i in range(named + ids):
            entry = root + at + 16 + 8 * i
            name, target = self.unpack("<II", entry)
            if name & 0x80000000:
                (length,) = self.unpack("<H", root + (name & 0x7FFFFFFF))
                start = self.offset(root + (name & 0x7FFFFFFF) + 2)
                name = self.data[start:start + 2 * length].decode("utf-16-le")
            yield name, target, self.offset(entry)

    def resource_data(self, kind, name):
        """The bytes of one resource (its first language)."""
        root, _ = self.directory(RESOURCE)
        for found_kind, kind_offset, _ in self._resource_entries(root, 0):
            if found_kind != kind or not kind_offset & 0x80000000:
                continue
            for found_name, name_offset, _ in self._resource_entries(root, kind_offset & 0x7FFFFFFF):
                if found_name != name or not name_offset & 0x80000000:
                    continue
                for _, leaf, _ in self._resource_entries(root, name_offset & 0x7FFFFFFF):
                    data_rva, size = self.unpack("<II", root + (leaf & 0x7FFFFFFF))
                    return self.data[self.offset(data_rva):self.offset(data_rva) + size]
        return None


def read(path):
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        raise NotAnImage(f"{path}: not an MZ executable")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotAnImage(f"{path}: no PE signature")
    machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    if machine != 0x8664 or magic != 0x20B:
        raise NotAnImage(f"{path}: not a 64-bit x86 executable")
    (image_base,) = struct.unpack_from("<Q", data, optional + 24)
    (dll_characteristics,) = struct.unpack_from("<H", data, optional + 70)
    (directory_count,) = struct.unpack_from("<I", data, optional + 108)
    directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(directory_count)]
    sections = []
    for i in range(count):
        at = optional + optional_size + 40 * i
        name, vsize, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, at)
        (flags,) = struct.unpack_from("<I", data, at + 36)
        sections.append(Section(name.rstrip(b"\0").decode("ascii", "replace"), rva, vsize, raw_offset, raw_size,
                                flags, at))
    return Image(data, image_base, dll_characteristics, optional + 70, sections, directories, optional + 112)


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S+)\s*(.*)$")
BRANCH_TARGET = re.compile(r"^(?:0x)?([0-9a-f]+)\b")
RIP_TARGET = re.compile(r"#\s*(?:0x)?([0-9a-f]+)\b")


def code_references(path):
    """(from, to) virtual addresses of every call, jump and RIP-relative operand of the
    exe's code: the direct references, which with `Image.pointers` are all of them."""
    listing = subprocess.run([OBJDUMP, "-d", "-w", "--no-show-raw-insn", str(path)], capture_output=True,
                             text=True, check=True).stdout
    found = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if not match:
            continue
        where, mnemonic, operands = match.groups()
        target = None
        if mnemonic == "call" or mnemonic.startswith("j"):
            direct = BRANCH_TARGET.match(operands)
            if direct:
                target = direct.group(1)
        if target is None and "(%rip)" in operands:
            relative = RIP_TARGET.search(operands)
            if relative:
                target = relative.group(1)
        if target is not None:
            found.append((int(where, 16), int(target, 16)))
    return found
